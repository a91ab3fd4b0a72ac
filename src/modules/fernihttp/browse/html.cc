/*
 * Renders a directory listing as HTML by running a template against objects that resolve members
 * by name. renderHTML wraps the listing in a ListingObject together with a template context, then
 * prepares and executes the template in a single piece of template work that writes into the
 * caller's string. ListingObject answers its own names first and passes the others to the context.
 * Entries are handed out as EntryObjects that share the one listing and point back to a copy of
 * the ListingObject without context; breadcrumbs become CrumbObjects that own their data.
 */
#include "modules/fernihttp/browse/html.h"

#include <optional>
#include <utility>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/fs/os_file.h"
#include "lib/template/template.h"
#include "lib/template/value.h"
#include "modules/fernihttp/fileserver/listing_page.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/templates/template_context.h"

namespace ferni::fernihttp::browse {

namespace tmpl = lib::tmpl;
using MemberResult = std::optional<lib::Result<tmpl::Value>>;

namespace {

// Template files are small pages; a larger one is a mistake.
constexpr size_t kMaxTemplateFileBytes = 4 << 20;

// A MemberResult has two layers: an empty optional means that the object has no such member, while
// a Result holding an error means that the member exists but was used wrongly. ok and fail both
// build the second kind, so the lookup ends there.
MemberResult ok(tmpl::Value v) { return MemberResult(lib::Result<tmpl::Value>(std::move(v))); }
MemberResult fail(lib::Error err) { return MemberResult(lib::Result<tmpl::Value>(std::move(err))); }

// An empty Error means that the call is fine. Plain fields go through this check, so a page that
// writes an argument after .Name gets an error instead of having it dropped.
lib::Error noArgs(std::string_view name, tmpl::Args args) {
  if (args.empty()) return {};
  return lib::Errorf("%s takes no arguments, got %d", name, args.size());
}

// Owns its crumb, because Listing::Breadcrumbs builds a fresh vector on each call and there is
// nothing lasting to point into.
class CrumbObject final : public tmpl::Object {
 public:
  explicit CrumbObject(Crumb c) : c_(std::move(c)) {}
  std::string_view TypeName() const override { return "browse.crumb"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    // The name is tested before the arguments: an unknown name has to give nullopt, not an
    // argument error, whatever follows it.
    if (name != "Link" && name != "Text") return std::nullopt;
    if (lib::Error err = noArgs(name, args)) return fail(err);
    return ok(name == "Link" ? c_.Link : c_.Text);
  }

 private:
  Crumb c_;
};

// Declared ahead because the two classes need each other: EntryObject keeps a pointer to a
// ListingObject, and ListingObject::items creates EntryObjects. EntryObject::Member is therefore
// defined after both.
class ListingObject;

// One entry, held as an index into the shared listing instead of a copy. The listing must not be
// re-sorted or shortened while such objects exist, or the index would name another entry or none.
class EntryObject final : public tmpl::Object {
 public:
  EntryObject(std::shared_ptr<const Listing> l, size_t i, std::shared_ptr<const ListingObject> tpl)
      : l_(std::move(l)), i_(i), tpl_(std::move(tpl)) {}
  std::string_view TypeName() const override { return "browse.fileInfo"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override;

 private:
  // Unchecked access: i_ comes from the loop in ListingObject::items, which stays below
  // Items.size().
  const FileInfo& f() const { return l_->Items[i_]; }
  std::shared_ptr<const Listing> l_;
  size_t i_;
  std::shared_ptr<const ListingObject> tpl_;
};

// The listing as a template sees it; with a template context, the
// context's members (.RespHeader, .Req, ...) are reached by name too.
class ListingObject final : public tmpl::Object, public std::enable_shared_from_this<ListingObject> {
 public:
  ListingObject(std::shared_ptr<const Listing> l, std::shared_ptr<templates::TemplateContext> ctx)
      : l_(std::move(l)), ctx_(std::move(ctx)) {}
  std::string_view TypeName() const override { return "browse.templateContext"; }
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    // The listing's names hide equal names of the context. An argument error for one of them also
    // counts as an answer, so it is returned here and the context is not asked.
    if (MemberResult own = listingMember(name, args)) return own;
    if (ctx_) return ctx_->Member(name, args);
    return std::nullopt;
  }

 private:
  MemberResult listingMember(std::string_view name, tmpl::Args args) const {
    const Listing& l = *l_;
    // This list and the branches below must agree. A name added here without a branch would fall
    // through to the end and return the breadcrumbs.
    static constexpr std::string_view kMembers[] = {
        "Name", "Path", "CanGoUp", "Items", "Offset", "Limit", "NumDirs", "NumFiles", "TotalFileSize",
        "TotalFileSizeFollowingSymlinks", "Sort", "Order", "Layout", "Breadcrumbs", "HumanTotalFileSize",
        "HumanTotalFileSizeFollowingSymlinks"};
    if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers)) return std::nullopt;
    if (lib::Error err = noArgs(name, args)) return fail(err);
    if (name == "Name") return ok(l.Name);
    if (name == "Path") return ok(l.Path);
    if (name == "CanGoUp") return ok(l.CanGoUp);
    if (name == "Items") return ok(items());
    // int64_t is long on some platforms and long long on others; the cast hands Value the same
    // type on both.
    if (name == "Offset") return ok(static_cast<long long>(l.Offset));
    if (name == "Limit") return ok(static_cast<long long>(l.Limit));
    if (name == "NumDirs") return ok(static_cast<long long>(l.NumDirs));
    if (name == "NumFiles") return ok(static_cast<long long>(l.NumFiles));
    if (name == "TotalFileSize") return ok(static_cast<long long>(l.TotalFileSize));
    if (name == "TotalFileSizeFollowingSymlinks") return ok(static_cast<long long>(l.TotalFileSizeFollowingSymlinks));
    if (name == "Sort") return ok(l.Sort);
    if (name == "Order") return ok(l.Order);
    if (name == "Layout") return ok(l.Layout);
    if (name == "HumanTotalFileSize") return ok(l.HumanTotalFileSize());
    if (name == "HumanTotalFileSizeFollowingSymlinks") return ok(l.HumanTotalFileSizeFollowingSymlinks());
    // Only "Breadcrumbs" is left at this point. The temporary vector lives until the loop ends, so
    // its crumbs can be moved out.
    tmpl::List crumbs;
    for (Crumb& c : l.Breadcrumbs()) crumbs.emplace_back(std::make_shared<const CrumbObject>(std::move(c)));
    return ok(std::move(crumbs));
  }

  // Built once per rendering: pages range over the entries more than once.
  const tmpl::Value& items() const {
    // Entries must not hold this object: it caches them in items_, and shared pointers in both
    // directions would form a cycle that is never freed. The bare listing has its own empty cache
    // and fills it only if a page asks for .Tpl.Items.
    if (!items_) {
      // An entry's Tpl is the listing alone, without the context.
      auto bare = std::make_shared<const ListingObject>(l_, nullptr);
      tmpl::List list;
      list.reserve(l_->Items.size());
      for (size_t i = 0; i < l_->Items.size(); ++i)
        list.emplace_back(std::make_shared<const EntryObject>(l_, i, bare));
      items_ = tmpl::Value(std::move(list));
    }
    return *items_;
  }

  std::shared_ptr<const Listing> l_;
  std::shared_ptr<templates::TemplateContext> ctx_;
  // Written by the const method items() without a lock, so one ListingObject must not be used by
  // two threads at once.
  mutable std::optional<tmpl::Value> items_;
};

// The two members that take arguments are handled first; the rest share the no-argument check, as
// in ListingObject.
MemberResult EntryObject::Member(std::string_view name, tmpl::Args args) const {
  const FileInfo& e = f();
  // Takes any number of extensions. With none, the loop adds nothing and the result is false; a
  // single argument that is not a string fails the whole call.
  if (name == "HasExt") {
    std::vector<std::string> exts;
    exts.reserve(args.size());
    for (const tmpl::Value& a : args) {
      if (a.kind() != tmpl::Value::Kind::kString)
        return fail(lib::Errorf("HasExt: extension must be a string, got %s", a.TypeName()));
      exts.push_back(a.string());
    }
    return ok(e.HasExt(exts));
  }
  if (name == "HumanModTime") {
    if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString)
      return fail(lib::Error("HumanModTime takes one layout string"));
    return ok(e.HumanModTime(args[0].string()));
  }
  static constexpr std::string_view kMembers[] = {"Name", "Size", "URL", "ModTime", "Mode", "IsDir",
                                                  "IsSymlink", "SymlinkPath", "Tpl", "HumanSize"};
  if (std::find(std::begin(kMembers), std::end(kMembers), name) == std::end(kMembers)) return std::nullopt;
  if (lib::Error err = noArgs(name, args)) return fail(err);
  if (name == "Name") return ok(e.Name);
  if (name == "Size") return ok(static_cast<long long>(e.Size));
  if (name == "URL") return ok(e.URL);
  if (name == "ModTime") return ok(e.ModTime);
  if (name == "Mode") return ok(static_cast<unsigned>(e.Mode));
  if (name == "IsDir") return ok(e.IsDir);
  if (name == "IsSymlink") return ok(e.IsSymlink);
  if (name == "SymlinkPath") return ok(e.SymlinkPath);
  // This is the bare listing, so context members such as .Req are not found through .Tpl.
  if (name == "Tpl") return ok(tmpl::Value(std::static_pointer_cast<const tmpl::Object>(tpl_)));
  // Reached only for "HumanSize", the one listed name without a branch above.
  return ok(e.HumanSize());
}

// Prepares the page's template (makeBrowseTemplate): the configured file,
// else the built-in page. text keeps the parsed source alive.
lib::Result<std::shared_ptr<tmpl::Template>> makeBrowseTemplate(templates::TemplateContext& ctx,
                                                                const fileserver::Browse& settings,
                                                                std::string& text) {
  if (!settings.template_file.empty()) {
    std::shared_ptr<tmpl::Template> t = ctx.NewTemplate(std::string(lib::fs::BaseName(settings.template_file)));
    lib::Result<std::string> content = lib::ReadFile(settings.template_file, kMaxTemplateFileBytes);
    // Read and parse failures are merged into one error, so both leave with the same prefix.
    lib::Error err = content ? lib::Error() : content.error();
    if (content) {
      text = std::move(*content);
      err = t->Parse(text);
    }
    if (err) return lib::Errorf("parsing browse template file: %v", err);
    return t;
  }
  std::shared_ptr<tmpl::Template> t = ctx.NewTemplate(std::string(fileserver::kDefaultListingName));
  if (lib::Error err = t->Parse(fileserver::DefaultListingTemplate()))
    return lib::Errorf("parsing default browse template: %v", err);
  return t;
}

}  // namespace

// The coroutine's frame owns the listing, but b, w, r and out are references and must outlive the
// returned task.
lib::async::Task<lib::Error> renderHTML(std::shared_ptr<const Listing> listing, const fileserver::BrowseRequest& b,
                                        lib::http::ResponseWriter& w, lib::http::Request& r, std::string& out) {
  std::shared_ptr<const lib::fs::FS> root;
  if (!b.root.empty()) root = templates::NewTemplateFS(std::string(b.root));
  // Made here, on the request's loop, which sub-requests of the page use.
  std::shared_ptr<templates::TemplateContext> ctx = templates::TemplateContext::New({root, &r, &w.Header(), nullptr});
  auto data = std::make_shared<const ListingObject>(listing, ctx);

  // Kept apart from the execution error because the two are reported differently. The work returns
  // an empty error when preparing fails, and the reason travels through this variable.
  lib::Error prepare_err;
  // Capturing by reference works because the frame stays alive while the work is awaited. text is
  // declared inside the work, so the source outlives Execute as well as Parse.
  lib::Error exec_err = co_await templates::RunTemplateWork([&]() -> lib::Error {
    std::string text;
    lib::Result<std::shared_ptr<tmpl::Template>> t = makeBrowseTemplate(*ctx, b.settings, text);
    if (!t) {
      prepare_err = t.error();
      return {};
    }
    return (*t)->Execute(out, tmpl::Value(std::static_pointer_cast<const tmpl::Object>(data)));
  }, templates::IsVirtualRequest(r));
  // Prefixes add up: an unreadable file gives "parsing browse template: parsing browse template
  // file: ...".
  if (prepare_err) {
    out.clear();
    co_return lib::Errorf("parsing browse template: %v", prepare_err);
  }
  // Execution writes into out as it goes, so a failure halfway can leave part of a page there; it
  // is dropped before the error is returned.
  if (exec_err) {
    out.clear();
    co_return Error(500, exec_err);
  }
  co_return lib::Error();
}

}  // namespace ferni::fernihttp::browse
