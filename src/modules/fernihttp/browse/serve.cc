// Answering a request for a directory with its listing: the trailing-slash
// redirect, reading the entries (off the event loop), 304 for an unchanged
// directory, the visitor's sort, order and layout (kept in cookies), and the
// JSON, text or HTML form that the Accept header asks for.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/blocking.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/fs/fs.h"
#include "lib/fs/os_file.h"
#include "lib/http/redirect.h"
#include "lib/http/status.h"
#include "lib/http/url.h"
#include "lib/time/http_date.h"
#include "modules/fernihttp/browse/html.h"
#include "modules/fernihttp/browse/listing.h"
#include "modules/fernihttp/browse/serve.h"
#include "modules/fernihttp/fileserver/browse.h"
#include "modules/fernihttp/fileserver/file_server.h"
#include "modules/fernihttp/fileserver/hide.h"
#include "modules/fernihttp/fileserver/open_file.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/paths.h"
#include "modules/fernihttp/placeholders_parts.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/templates/buffer_pool.h"

namespace ferni::fernihttp::browse {

namespace log = lib::log;
using fileserver::BrowseRequest;

namespace {

constexpr int64_t kDefaultFileLimit = 10000;

// The fallback is built once, on the first call, so the reference stays valid after the function
// returns.
const log::Logger& loggerOf(const BrowseRequest& b) {
  static const log::Logger fallback = log::Log().Named("http.handlers.file_server");
  return b.logger ? *b.logger : fallback;
}

// How a failure to read the directory is answered; kind kNotExist is left
// to the caller (not found).
lib::Error readFailure(const lib::Error& mapped, fileserver::FileErrorKind kind) {
  switch (kind) {
    case fileserver::FileErrorKind::kPermission:
      return Error(403, mapped);
    case fileserver::FileErrorKind::kInvalid:
      return Error(400, mapped);
    default:
      break;
  }
  return Error(500, mapped);
}

// The link target as the system reports it; empty when it cannot be read.
std::string readLink(const std::string& path) {
  std::string target(256, '\0');
  // readlink adds no terminator and cuts long targets silently, so a result that fills the buffer
  // may be incomplete and is read again at twice the size: 256, 512 and so on. If even 65536 bytes
  // are filled, the target counts as unreadable.
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= 1 << 16) return {};
    target.resize(target.size() * 2);
  }
}

void setCookie(lib::http::ResponseWriter& w, const lib::http::Request& r, std::string_view name,
               std::string_view value) {
  // The value goes in unescaped. The caller, choose, passes only words that isSortKey or
  // isSortOrder has accepted.
  std::string cookie = lib::Sprintf("%s=%s; HttpOnly", name, value);
  if (r.tls) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  // Add rather than Set, because one response may carry both the sort and the order cookie.
  w.Header().Add("Set-Cookie", cookie);
}

}  // namespace

lib::Result<std::shared_ptr<Listing>> loadDirectoryContents(const LoadRequest& in) {
  lib::Result<std::unique_ptr<lib::fs::File>> opened = in.fsys.Open(in.dir_path);
  if (!opened) return opened.error();
  lib::fs::File& dir = **opened;
  lib::Result<lib::fs::FileInfo> info = dir.Stat();
  if (!info) return info.error();
  auto* reader = dynamic_cast<lib::fs::ReadDirFile*>(&dir);
  if (!reader) return lib::fs::PathError("readdir", in.dir_path, lib::Error("not implemented"));
  int64_t limit = in.file_limit == 0 ? kDefaultFileLimit : in.file_limit;
  // Any negative limit becomes -1, and a large one is clipped so that the cast to int cannot wrap.
  // The limit applies to the entries as read, before hiding and sorting, so hidden entries use it
  // up too.
  lib::Result<std::vector<lib::fs::DirEntry>> entries =
      reader->ReadDir(limit < 0 ? -1 : static_cast<int>(std::min<int64_t>(limit, INT32_MAX)));
  if (!entries) {
    // End of file here means a directory without entries, which gives an empty listing rather than
    // an error.
    if (!lib::Is(entries.error(), lib::ErrEOF())) return entries.error();
    entries = std::vector<lib::fs::DirEntry>{};
  }
  (void)dir.Close();

  auto listing = std::make_shared<Listing>();
  Listing& l = *listing;
  l.Path = in.url_path;
  l.CanGoUp = in.url_path.size() > 1;
  lib::Result<std::string> decoded = lib::http::PathUnescape(in.url_path);
  // The path is unescaped before its last element is taken, so the name is shown in readable form.
  // A path with a bad escape gets "." instead of failing the request.
  l.Name = decoded ? std::string(lib::fs::BaseName(*decoded)) : std::string(".");
  if (l.Name.empty()) l.Name = ".";
  // Starts from the directory's own time and is raised below to the newest entry's, because
  // changing a file's contents does not touch the time of its directory. If the directory has no
  // time, the first entry's is taken as it is.
  l.last_modified = info->mod_time;
  bool last_modified_set = !info->mod_time.IsZero();

  for (const lib::fs::DirEntry& entry : *entries) {
    // Stopping early is not an error: the entries gathered so far are returned.
    if (in.cancelled && in.cancelled()) break;
    const std::string path = SanitizedPathJoin(in.dir_path, entry.Name());
    // Skipped before anything is counted, so a hidden entry affects neither the totals nor the
    // modification time.
    if (fileserver::fileHidden(path, in.hidden)) continue;
    lib::Result<lib::fs::FileInfo> fi = entry.Info();
    // One unreadable entry, such as a file removed since the directory was read, is logged and
    // left out while the rest is still listed.
    if (!fi) {
      if (in.logger)
        in.logger->Error("could not get info about directory entry", log::String("name", entry.Name()),
                         log::String("dir_path", in.dir_path));
      continue;
    }
    if (!last_modified_set || fi->mod_time.After(l.last_modified)) {
      l.last_modified = fi->mod_time;
      last_modified_set = true;
    }

    FileInfo f;
    f.Name = fi->name;
    f.Size = fi->size;
    f.ModTime = fi->mod_time.UTC();
    f.Mode = fi->mode;
    f.IsSymlink = (fi->mode & lib::fs::kModeSymlink) != 0;
    f.IsDir = fi->IsDir();
    bool target_known = false;
    int64_t target_size = 0;
    if (f.IsSymlink) {
      // This lookup follows the link, while the entry's own info describes the link itself. A
      // broken link fails here, so it keeps its own size and counts as a file.
      if (lib::Result<lib::fs::FileInfo> target = lib::fs::Stat(in.fsys, path)) {
        target_known = true;
        target_size = target->size;
        f.IsDir = target->IsDir();
      }
    }
    if (f.IsDir) {
      f.Name += '/';
      ++l.NumDirs;
    } else {
      ++l.NumFiles;
      // This must come before f.Size is replaced by the target's size below. A 7-byte link to a
      // 100-byte file adds 7 to this total and 100 to TotalFileSizeFollowingSymlinks.
      l.TotalFileSize += f.Size;
    }
    if (target_known) {
      f.Size = target_size;
      if (in.reveal_symlinks && in.os_paths) f.SymlinkPath = readLink(path);
    }
    if (!f.IsDir) l.TotalFileSizeFollowingSymlinks += f.Size;
    // The leading "./" keeps a name with a colon, such as "a:b", from being read as a URL scheme.
    // A directory's name already has its slash here, so its link needs no redirect.
    f.URL = "./" + escapeEntryName(f.Name);
    l.Items.push_back(std::move(f));
  }
  l.last_modified = l.last_modified.UTC();
  return listing;
}

void browseApplyQueryParams(lib::http::ResponseWriter& w, const lib::http::Request& r,
                            const fileserver::Browse& settings, Listing& l) {
  std::string_view default_sort, default_order;
  // Only the first two words count, and each is tried as both key and order, so ["desc","name"]
  // means the same as ["name","desc"].
  for (size_t i = 0; i < settings.sort.size() && i < 2; ++i) {
    const std::string& opt = settings.sort[i];
    if (isSortKey(opt)) default_sort = opt;
    if (isSortOrder(opt)) default_order = opt;
  }
  const lib::http::ParsedQuery parsed = lib::http::ParseQuery(r.url.raw_query);
  const lib::http::Values& q = parsed.values;

  const std::string_view layout = q.Get("layout");
  if (layout.empty()) {
    l.Layout.clear();
  } else {
    // Any non-empty word other than "grid" means "list". The layout comes from the query alone; no
    // cookie is read or written for it.
    l.Layout = layout == "grid" ? "grid" : "list";
  }

  // Only known words are used, wherever they come from: an unknown value
  // counts as absent.
  auto choose = [&](std::string_view name, std::string_view configured, bool (*known)(std::string_view),
                    std::string_view fallback) {
    // The first known word wins: query, then configuration, then cookie, then the fallback. With
    // "order=sideways" in the query, nothing configured and the cookie "order=desc", the query's
    // word is dropped and "desc" is used.
    std::string_view value = q.Get(name);
    if (!known(value)) value = {};
    if (value.empty()) value = configured;
    if (value.empty()) {
      const std::string_view cookie = cookieValue(r.header, name);
      value = known(cookie) ? cookie : fallback;
    } else {
      setCookie(w, r, name, value);
    }
    return std::string(value);
  };
  const std::string sort = choose("sort", default_sort, isSortKey, kSortNameDirFirst);
  const std::string order = choose("order", default_order, isSortOrder, kOrderAsc);
  l.applySortAndLimit(sort, order, q.Get("limit"), q.Get("offset"));
}

namespace {

// Holds no state of its own, so one instance can serve concurrent requests.
class Lister final : public fileserver::DirectoryLister {
 public:
  lib::async::Task<lib::Error> ServeBrowse(const BrowseRequest& b, lib::http::ResponseWriter& w,
                                           lib::http::Request& r, Handler& next) override;
};

lib::async::Task<lib::Error> notFound(const BrowseRequest& b, lib::http::ResponseWriter& w, lib::http::Request& r,
                                      Handler& next) {
  if (b.pass_thru) co_return co_await next.ServeHTTP(w, r);
  co_return Error(404);
}

lib::async::Task<lib::Error> Lister::ServeBrowse(const BrowseRequest& b, lib::http::ResponseWriter& w,
                                                 lib::http::Request& r, Handler& next) {
  const log::Logger& logger = loggerOf(b);
  if (logger.Enabled(log::Level::kDebug)) {
    logger.Debug("browse enabled; listing directory contents", log::String("path", b.dir_path),
                 log::String("root", b.root));
  }

  // Links in the page are relative: the directory's own URL must end in "/".
  const lib::http::URL& received = OriginalOf(StateOf(r), r).url;
  // The redirect needs the client to have asked for this directory by name, without the slash.
  // Checking the received URL matters because a rewrite may have removed a slash the client did
  // send, and redirecting then would loop.
  if ((r.url.path.empty() || fileserver::lastPathElement(received.path) == fileserver::lastPathElement(r.url.path)) &&
      !received.path.ends_with('/')) {
    if (logger.Enabled(log::Level::kDebug))
      logger.Debug("redirecting to trailing slash to preserve hrefs", log::String("request_path", r.url.path));
    std::string to = received.EscapedPath();
    to.push_back('/');
    // A Location that begins with two slashes names another host, so leading slashes are reduced
    // to one: "//a/b/" gives skip 1 and "/a/b/".
    size_t skip = 0;
    while (to.size() - skip >= 2 && to[skip] == '/' && to[skip + 1] == '/') ++skip;
    std::string location = to.substr(skip);
    if (!r.url.raw_query.empty()) {
      location.push_back('?');
      location += r.url.raw_query;
    }
    (void)co_await lib::http::Redirect(w, r, location, lib::http::kStatusPermanentRedirect);
    co_return lib::Error();
  }

  LoadRequest load{b.fsys, std::string(b.dir_path), lib::CleanPath(r.url.EscapedPath()), b.hidden};
  load.file_limit = b.settings.file_limit;
  load.reveal_symlinks = b.settings.reveal_symlinks;
  load.os_paths = fileserver::isOSFileSystem(b.fsys);
  load.logger = &logger;
  const lib::async::Ctx ctx = r.Context();
  load.cancelled = [&ctx] { return ctx.Done(); };
  // The blocking work uses load by reference, and load in turn refers to b, ctx and logger, so all
  // of them must stay alive in this suspended coroutine until the work ends.
  lib::Result<std::shared_ptr<Listing>> loaded =
      co_await lib::async::RunBlocking([&load] { return loadDirectoryContents(load); });
  if (!loaded) {
    const lib::Error mapped = fileserver::mapDirOpenError(b.fsys, loaded.error(), b.dir_path);
    const fileserver::FileErrorKind kind = fileserver::classifyFileError(mapped);
    if (kind == fileserver::FileErrorKind::kNotExist) co_return co_await notFound(b, w, r, next);
    co_return readFailure(mapped, kind);
  }
  std::shared_ptr<Listing> listing = std::move(*loaded);

  lib::http::Header& h = w.Header();
  // Added before the date check so that a 304 carries it as well.
  h.Add("Vary", "Accept, Accept-Encoding");

  if (const std::string_view ims = r.header.Get("If-Modified-Since"); !ims.empty()) {
    if (lib::Result<lib::Time> since = lib::ParseHTTPDate(ims)) {
      // HTTP dates have whole seconds. Without dropping the fraction, a directory changed at 10.5
      // s would look newer than the 10 s it was announced with, and no 304 would follow.
      const lib::Time modified = lib::Time::FromUnix(listing->last_modified.Unix());
      if (!modified.After(*since)) {
        (void)co_await w.WriteHeader(lib::http::kStatusNotModified);
        co_return lib::Error();
      }
    }
  }

  // Comes after the 304 check, so an unchanged listing is neither sorted nor given cookies.
  browseApplyQueryParams(w, r, b.settings, *listing);

  std::string accept;
  // A client may spread Accept over several header lines, so they are joined and lowercased for
  // the plain substring tests below. Those ignore quality values, and JSON wins over text whatever
  // their order.
  for (const std::string_view v : r.header.Values("Accept")) {
    if (!accept.empty()) accept += ',';
    accept += v;
  }
  accept = lib::ToLowerASCII(accept);
  h.Set("Last-Modified", lib::FormatHTTPDate(listing->last_modified));

  // The body is built completely before the status is sent, so a rendering failure can still
  // become an error response, and the length is known.
  templates::PooledBuffer pooled;
  std::string& body = pooled.buf;
  if (lib::Contains(accept, "application/json")) {
    if (lib::Error err = listing->appendJSON(body)) co_return Error(500, err);
    h.Set("Content-Type", "application/json; charset=utf-8");
  } else if (lib::Contains(accept, "text/plain")) {
    listing->appendText(body, b.settings.plain_time_format);
    h.Set("Content-Type", "text/plain; charset=utf-8");
  } else {
    if (lib::Error err = co_await renderHTML(listing, b, w, r, body)) co_return err;
    // Set after rendering, so it replaces a Content-Type that a template may have put on the
    // response.
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  h.Set("Content-Length", std::to_string(body.size()));
  // If the header cannot be written, the body is skipped and the request ends without an error.
  if (lib::Error err = co_await w.WriteHeader(lib::http::kStatusOK)) co_return lib::Error();
  (void)co_await w.Write(body);
  co_return lib::Error();
}

// A function-local static is built on first call, so it is ready even while other statics are
// still being initialized.
Lister& theLister() {
  static Lister lister;
  return lister;
}

// The initializer registers the lister during static initialization; the variable exists just to
// run it.
[[maybe_unused]] const bool kInstalled = [] {
  fileserver::SetDirectoryLister(&theLister());
  return true;
}();

}  // namespace

}  // namespace ferni::fernihttp::browse
