/*
 * Implements the functions that page templates can call, plus the text and formatting helpers
 * behind some of them. systemFunctions builds a map of closures, bound to the request's context
 * where they need it; each closure checks its arguments, does its work and returns either a value
 * or an error. File functions go through the root file system of the context and fail if it has
 * none. Functions that execute another file or response as a template do so on a fresh clone of
 * the context.
 */
#include "modules/fernihttp/templates/functions.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/fs/fs.h"
#include "lib/log/field.h"
#include "lib/time/clock.h"
#include "lib/time/layouts.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_body_limit.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/templates/markdown_funcs.h"
#include "modules/fernihttp/templates/request_object.h"
#include "modules/fernihttp/templates/template_context.h"
#include "modules/fernihttp/templates/virtual_request.h"

namespace ferni::fernihttp::templates {

namespace tmpl = lib::tmpl;
using MemberResult = std::optional<lib::Result<tmpl::Value>>;

namespace {

// Files read for templates are held whole; this bounds one of them.
constexpr size_t kMaxTemplateFileBytes = 64 << 20;

lib::Error noRoot() { return lib::Error("root file system not specified"); }

lib::Result<std::string> readTemplateFile(const TemplateContext& ctx, std::string_view name) {
  if (!ctx.Root()) return noRoot();
  return lib::fs::ReadFile(*ctx.Root(), name, kMaxTemplateFileBytes);
}

// An integer argument: any integer kind, or a float without fraction.
lib::Result<int64_t> intArg(std::string_view fn, tmpl::Args args, size_t i) {
  if (i >= args.size()) return lib::Errorf("wrong number of args for %s: want %d got %d", fn, i + 1, args.size());
  const tmpl::Value& v = args[i];
  switch (v.kind()) {
    case tmpl::Value::Kind::kInt:
      return v.integer();
    case tmpl::Value::Kind::kUint:
      if (v.unsignedInteger() <= uint64_t(INT64_MAX)) return int64_t(v.unsignedInteger());
      break;
    case tmpl::Value::Kind::kFloat:
      // 3.0 passes as 3 and 3.5 is refused. NaN fails the comparison with itself, and the 9e18
      // bound stops infinities and values outside the int64_t range, whose conversion would be
      // undefined.
      if (std::trunc(v.floating()) == v.floating() && std::abs(v.floating()) < 9e18) return int64_t(v.floating());
      break;
    default:
      break;
  }
  return lib::Errorf("%s: argument %d: expected integer; found %s", fn, i + 1, v.TypeName());
}

// Gives templates read access to a file's details. It owns its copy of the info, so it stays valid
// after the file is closed.
class FileInfoObject final : public tmpl::Object {
 public:
  explicit FileInfoObject(lib::fs::FileInfo info) : info_(std::move(info)) {}
  std::string_view TypeName() const override { return "fs.FileInfo"; }
  // There are three outcomes: a value, an error for a known member called with arguments, and
  // nullopt for a name this object does not have.
  MemberResult Member(std::string_view name, tmpl::Args args) const override {
    if (!args.empty()) {
      if (name == "Name" || name == "Size" || name == "Mode" || name == "ModTime" || name == "IsDir")
        return lib::Result<tmpl::Value>(lib::Errorf("%s takes no arguments", name));
      return std::nullopt;
    }
    auto ok = [](tmpl::Value v) { return MemberResult(lib::Result<tmpl::Value>(std::move(v))); };
    if (name == "Name") return ok(info_.name);
    if (name == "Size") return ok(int64_t{info_.size});
    if (name == "Mode") return ok(unsigned{info_.mode});
    if (name == "ModTime") return ok(info_.mod_time);
    if (name == "IsDir") return ok(info_.IsDir());
    return std::nullopt;
  }
  void Format(std::string& out, const lib::FmtSpec&) const override {
    out += lib::Sprintf("&{%s %d %v}", info_.name, info_.size, info_.IsDir());
  }

 private:
  lib::fs::FileInfo info_;
};

}  // namespace

// These fields describe one particular body, its length, type, encoding or version, and would be
// wrong once a different body takes its place.
void dropContentHeaders(lib::http::Header& h) {
  for (std::string_view name : {"Content-Length", "Content-Type", "Etag", "Last-Modified", "Accept-Ranges",
                                "Content-Encoding", "Content-Range"})
    h.Del(name);
}

// Counts nested angle brackets and keeps only what lies at depth 0, without parsing HTML. Inside a
// tag, a > between quotes does not close it. A > outside a tag is kept, while an unclosed < drops
// everything after it, so a<b gives a.
std::string stripHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    if (depth > 0 && (c == '"' || c == '\'')) {
      if (quote == 0) {
        quote = c;
        continue;
      }
      if (quote == c) {
        quote = 0;
        continue;
      }
    }
    if (quote == 0) {
      if (c == '<') {
        ++depth;
        continue;
      }
      if (c == '>') {
        if (depth > 0) --depth;
        else out += c;
        continue;
      }
    }
    if (depth == 0) out += c;
  }
  return out;
}

// Escapes a single path segment: the slash is not among the kept characters, so "a b/c" becomes
// a%20b%2Fc. The work is done per byte, so a multi-byte UTF-8 character becomes several escapes.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned char keeps those above 127 positive; with a negative char, c >> 4
  // would index outside kHex.
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Uses steps of 1000, not 1024: 1500 becomes 1.5 kB and 82854982 becomes 83 MB. A decimal appears
// only below 10 of a unit, and not for plain bytes. The limit of six steps keeps e within kUnits,
// so the largest uint64_t value reads as 18 EB.
std::string humanizeBytes(uint64_t n) {
  static constexpr std::string_view kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 10) return lib::Sprintf("%d B", n);
  int e = 0;
  long double v = n;
  while (v >= 1000 && e < 6) {
    v /= 1000;
    ++e;
  }
  if (v < 10) {
    // Rounding can reach 10.0: 9960 is 9.96 kB, which gives 100 tenths and is printed as 10 kB
    // instead of 10.0 kB.
    const uint64_t tenths = uint64_t(v * 10 + 0.5L);
    if (tenths < 100) return lib::Sprintf("%d.%d %s", tenths / 10, tenths % 10, kUnits[e]);
    return lib::Sprintf("%d %s", tenths / 10, kUnits[e]);
  }
  return lib::Sprintf("%d %s", uint64_t(v + 0.5L), kUnits[e]);
}

std::string relativeTime(const lib::Time& then, const lib::Time& now) {
  std::string_view suffix = "ago";
  int64_t d = now.Sub(then).Nanoseconds();
  if (then.After(now)) {
    suffix = "from now";
    d = then.Sub(now).Nanoseconds();
  }
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour, kWeek = 7 * kDay;
  // These are fixed lengths, not calendar ones: a month is 30 days and a year 360, so 359 days
  // reads as 11 months and 365 days as 1 year.
  constexpr int64_t kMonth = 30 * kDay, kYear = 12 * kMonth;
  struct Row {
    int64_t below;
    std::string_view text;  // "%d" takes d / unit
    int64_t unit;
  };
  static constexpr Row kRows[] = {
      {kSecond, "now", 0},
      {2 * kSecond, "1 second %s", 0},
      {kMinute, "%d seconds %s", kSecond},
      {2 * kMinute, "1 minute %s", 0},
      {kHour, "%d minutes %s", kMinute},
      {2 * kHour, "1 hour %s", 0},
      {kDay, "%d hours %s", kHour},
      {2 * kDay, "1 day %s", 0},
      {kWeek, "%d days %s", kDay},
      {2 * kWeek, "1 week %s", 0},
      {kMonth, "%d weeks %s", kWeek},
      {2 * kMonth, "1 month %s", 0},
      {kYear, "%d months %s", kMonth},
      {18 * kMonth, "1 year %s", 0},
      {2 * kYear, "2 years %s", 0},
      {37 * kYear, "%d years %s", kYear},
  };
  // The first row whose bound lies above d decides, so the rows must stay in ascending order. 90
  // seconds passes the bounds of 1 second, 2 seconds and 1 minute and stops at 2 minutes, giving
  // "1 minute ago". Rows with unit 0 have their number fixed in the text and take only the suffix.
  for (const Row& row : kRows) {
    if (d >= row.below) continue;
    if (row.text == "now") return "now";
    if (row.unit) return lib::Sprintf(row.text, d / row.unit, suffix);
    return lib::Sprintf(row.text, suffix);
  }
  return lib::Sprintf("a long while %s", suffix);
}

// The type is size, time, or time with a layout: time:2006-01-02 gives the layout 2006-01-02, and
// without a colon kRFC1123Z is expected. The caller passes now, so the same arguments give the
// same text.
lib::Result<std::string> humanize(std::string_view format_type, std::string_view data, const lib::Time& now) {
  const lib::CutResult cut = lib::Cut(format_type, ":");
  if (cut.before == "size") {
    lib::Result<uint64_t> n = lib::ParseUint(data, 10, 64);
    if (!n) return lib::Errorf("humanize: size cannot be parsed: %s", n.error().message());
    return humanizeBytes(*n);
  }
  if (cut.before == "time") {
    const std::string_view layout = cut.found ? cut.after : lib::kRFC1123Z;
    lib::Result<lib::Time> t = lib::Time::Parse(layout, data);
    if (!t) return lib::Errorf("humanize: time cannot be parsed: %s", t.error().message());
    return relativeTime(*t, now);
  }
  return lib::Error("no know function was given");
}

tmpl::FuncMap systemFunctions(TemplateContext& ctx) {
  // Bound copies hold no current template: the template holds them.
  std::shared_ptr<TemplateContext> c = ctx.Clone();
  // Import has to change the template that is running, so it needs the original context and not
  // the clone. The weak pointer keeps the function from owning that context, which could otherwise
  // be kept alive through its own template.
  std::weak_ptr<TemplateContext> self = ctx.weak_from_this();
  tmpl::FuncMap m;

  // Further arguments are allowed, unlike in the other file functions, because they are handed to
  // the included file. They go on a fresh clone, so nested or repeated includes do not overwrite
  // each other's arguments.
  m["include"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("include", args, 0);
    if (!name) return name.error();
    std::shared_ptr<TemplateContext> copy = c->Clone();
    lib::Result<std::string> body = readTemplateFile(*copy, *name);
    if (!body) return body.error();
    copy->SetArgs(tmpl::List(args.begin() + 1, args.end()));
    if (lib::Error err = copy->executeTemplateInBuffer(*name, *body)) return err;
    return tmpl::Value(std::move(*body));
  };
  m["readFile"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("readFile", args, 0);
    if (!name) return name.error();
    if (lib::Error err = wantArgs("readFile", args, 1)) return err;
    lib::Result<std::string> body = readTemplateFile(*c, *name);
    if (!body) return body.error();
    return tmpl::Value(std::move(*body));
  };
  m["import"] = [self](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("import", args, 0);
    if (!name) return name.error();
    if (lib::Error err = wantArgs("import", args, 1)) return err;
    std::shared_ptr<TemplateContext> ctx = self.lock();
    if (!ctx || !ctx->CurrentTemplate()) return lib::Error("import: no template is being executed");
    lib::Result<std::string> body = readTemplateFile(*ctx, *name);
    if (!body) return body.error();
    // The file is parsed into the running template, so what it defines can be used from there on.
    // The empty result means that import itself prints nothing.
    if (lib::Error err = ctx->CurrentTemplate()->Parse(*body)) return err;
    return tmpl::Value("");
  };
  m["httpInclude"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> uri = stringArg("httpInclude", args, 0);
    if (!uri) return uri.error();
    if (lib::Error err = wantArgs("httpInclude", args, 1)) return err;
    lib::Result<std::string> body = virtualRequest(*c, *uri);
    if (!body) return body.error();
    std::shared_ptr<TemplateContext> copy = c->Clone();
    if (lib::Error err = copy->executeTemplateInBuffer(*uri, *body)) return err;
    return tmpl::Value(std::move(*body));
  };
  m["stripHTML"] = [](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> s = stringArg("stripHTML", args, 0);
    if (!s) return s.error();
    if (lib::Error err = wantArgs("stripHTML", args, 1)) return err;
    return tmpl::Value(stripHTML(*s));
  };
  addMarkdownFunctions(m);
  m["listFiles"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> path = stringArg("listFiles", args, 0);
    if (!path) return path.error();
    if (lib::Error err = wantArgs("listFiles", args, 1)) return err;
    if (!c->Root()) return noRoot();
    lib::Result<std::unique_ptr<lib::fs::File>> dir = c->Root()->Open(lib::CleanPath(*path));
    if (!dir) return dir.error();
    // Closes the directory on every return below. Being declared after dir, it is destroyed first,
    // while the file object still exists.
    struct Closer {
      lib::fs::File& f;
      ~Closer() { (void)f.Close(); }
    } closer{**dir};
    lib::Result<lib::fs::FileInfo> info = (*dir)->Stat();
    if (!info) return info.error();
    if (!info->IsDir()) return lib::Errorf("%v is not a directory", *path);
    auto* rd = dynamic_cast<lib::fs::ReadDirFile*>(dir->get());
    if (!rd) return lib::Errorf("readdir %s: not implemented", *path);
    lib::Result<std::vector<lib::fs::DirEntry>> entries = rd->ReadDir(-1);
    if (!entries) return entries.error();
    tmpl::List names;
    names.reserve(entries->size());
    for (const lib::fs::DirEntry& e : *entries) names.emplace_back(e.Name());
    return tmpl::Value(std::move(names));
  };
  m["fileStat"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> path = stringArg("fileStat", args, 0);
    if (!path) return path.error();
    if (lib::Error err = wantArgs("fileStat", args, 1)) return err;
    if (!c->Root()) return noRoot();
    lib::Result<std::unique_ptr<lib::fs::File>> f = c->Root()->Open(lib::CleanPath(*path));
    if (!f) return f.error();
    // The result is checked only after Close, so the file is closed on failure too.
    lib::Result<lib::fs::FileInfo> info = (*f)->Stat();
    (void)(*f)->Close();
    if (!info) return info.error();
    return tmpl::Value(std::make_shared<const FileInfoObject>(std::move(*info)));
  };
  m["fileExists"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("fileExists", args, 0);
    if (!name) return name.error();
    if (lib::Error err = wantArgs("fileExists", args, 1)) return err;
    if (!c->Root()) return noRoot();
    lib::Result<std::unique_ptr<lib::fs::File>> f = c->Root()->Open(*name);
    // A failure to open, whatever its cause, is reported as false and not as an error.
    if (!f) return tmpl::Value(false);
    (void)(*f)->Close();
    return tmpl::Value(true);
  };
  m["env"] = [](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("env", args, 0);
    if (!name) return name.error();
    if (lib::Error err = wantArgs("env", args, 1)) return err;
    // getenv gives null for an unset variable, which therefore reads the same as one set to an
    // empty string.
    const char* v = std::getenv(name->c_str());
    return tmpl::Value(v ? v : "");
  };
  tmpl::Function placeholder = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("placeholder", args, 0);
    if (!name) return name.error();
    if (lib::Error err = wantArgs("placeholder", args, 1)) return err;
    const Replacer* repl = GetReplacer(c->Req());
    if (!repl) return tmpl::Value("");
    // File contents are not the business of a page template.
    const Replacer lookup = repl->WithoutFile();
    std::optional<PlaceholderValue> v = lookup.Get(*name);
    if (!v) return tmpl::Value("");
    // A request body over its limit surfaces as an error value of the placeholder. It must fail
    // the page with 413 and not be printed as text.
    if (v->kind() == PlaceholderValue::Kind::kError && AsRequestBodyLimitError(v->error()))
      return fernihttp::Error(413, v->error());
    return tmpl::Value(v->String());
  };
  // Both names share one function, so its argument errors say placeholder even when ph was called.
  m["placeholder"] = placeholder;
  m["ph"] = placeholder;
  m["httpError"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<int64_t> status = intArg("httpError", args, 0);
    if (!status) return status.error();
    if (lib::Error err = wantArgs("httpError", args, 1)) return err;
    // Headers already set may describe the page that was being rendered, so they go before the
    // error response takes its place.
    dropContentHeaders(c->RespHeader());
    // Returned as an error, so the template stops and the status travels up with it.
    return StatusError(static_cast<int>(*status));
  };
  m["humanize"] = [](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> type = stringArg("humanize", args, 0);
    if (!type) return type.error();
    lib::Result<std::string> data = stringArg("humanize", args, 1);
    if (!data) return data.error();
    if (lib::Error err = wantArgs("humanize", args, 2)) return err;
    lib::Result<std::string> out = humanize(*type, *data, lib::Now());
    if (!out) return out.error();
    return tmpl::Value(std::move(*out));
  };
  // Calls a custom function that may not be there. A missing one gives empty text, and a warning
  // if there is a configuration to log through, so the page still renders; errors of a function
  // that was found are passed on.
  m["maybe"] = [c](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> name = stringArg("maybe", args, 0);
    if (!name) return name.error();
    for (const tmpl::FuncMap& funcs : c->CustomFuncs()) {
      auto it = funcs.find(*name);
      // An entry without a callable counts as absent, so the search goes on to the next map; the
      // first callable one wins.
      if (it == funcs.end() || !it->second) continue;
      // The name is dropped from the arguments, so maybe "f" 1 2 calls f with 1 and 2.
      return it->second(args.subspan(1));
    }
    if (c->Config()) {
      c->Config()->logger.Named("maybe").Warn("template function could not be found; ignoring invocation",
                                                lib::log::String("name", *name));
    }
    return tmpl::Value("");
  };
  m["pathEscape"] = [](tmpl::Args args) -> lib::Result<tmpl::Value> {
    lib::Result<std::string> s = stringArg("pathEscape", args, 0);
    if (!s) return s.error();
    if (lib::Error err = wantArgs("pathEscape", args, 1)) return err;
    return tmpl::Value(pathEscape(*s));
  };
  return m;
}

}  // namespace ferni::fernihttp::templates
