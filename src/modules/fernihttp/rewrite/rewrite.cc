/*
 * Rewrites a request in place and passes it to the next handler. RewriteRequest applies the
 * method, then uri, the prefix and suffix strips, the substring and regexp replacements and last
 * the query operations, each working on what the one before left, and then rebuilds request_uri
 * from the URL. Strips and replacements edit the escaped path through changePath, which keeps the
 * decoded path and raw_path in agreement. Provision has to run first where expressions are used,
 * since one that was not compiled is skipped or, in a query replacement, gives way to the literal
 * search.
 */
#include "modules/fernihttp/rewrite/rewrite.h"

#include <algorithm>
#include <map>

#include "ferni/context.h"
#include "lib/base/format.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "lib/log/field.h"
#include "modules/fernihttp/paths.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/server_logs.h"

namespace ferni::fernihttp::rewrite {
namespace {

using lib::http::PathEscapeWhole;
using lib::http::PathUnescape;

// Case folding of one byte read as the code point of that value (ASCII and
// the Latin-1 letters).
unsigned char foldByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // 0xE9 becomes 0xC9. 0xF7 is the division sign and has no capital, and the capital of 0xFF lies
  // outside Latin-1, so both stay as they are.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  return c;
}

bool equalFold(unsigned char a, unsigned char b) { return foldByte(a) == foldByte(b); }

// Replaces up to limit occurrences (limit < 0: all) of find, from the left.
std::string replaceN(std::string_view s, std::string_view find, std::string_view replace, int limit) {
  // An empty find would match at pos without ever moving it, so with no limit the loop below would
  // not end.
  if (find.empty() || limit == 0) return std::string(s);
  std::string out;
  size_t pos = 0;
  int n = 0;
  while (limit < 0 || n < limit) {
    const size_t hit = s.find(find, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(replace);
    pos = hit + find.size();
    ++n;
  }
  out.append(s.substr(pos));
  return out;
}

void replaceAllIn(std::string& s, std::string_view find, std::string_view replace) {
  if (s.find(find) != std::string::npos) s = replaceN(s, find, replace, -1);
}

// Gives the URL a new escaped path through fn: the decoded path follows it
// when it decodes, else fn of the old decoded path.
template <class Fn>
void changePath(lib::http::Request& r, Fn&& fn) {
  lib::http::URL& u = r.url;
  const std::string old_path = u.path;
  // fn may run a second time below, on the decoded old path, so a lambda passed here has to stand
  // being called twice.
  u.raw_path = fn(u.EscapedPath());
  lib::Result<std::string> decoded = PathUnescape(u.raw_path);
  if (decoded.ok() && !decoded->empty()) {
    u.path = std::move(*decoded);
  } else {
    u.path = fn(old_path);
  }
  // raw_path stays only when it says something path cannot: "/a%2Fb" decodes to "/a/b", whose
  // default escaping differs, so it is kept, while "/a%20b" comes back the same from "/a b" and is
  // dropped.
  if (PathEscapeWhole(u.path) == u.raw_path) u.raw_path.clear();
}

// Runs after a strip, once changePath has stored both forms, since the cut can take the leading
// slash ("/api/" off "/api/users" leaves "users") or leave a ".." at the front.
void canonicalizePath(lib::http::Request& r) {
  lib::http::URL& u = r.url;
  std::string p = u.path;
  if (p.empty() || p[0] != '/') p.insert(0, "/");
  lib::Result<std::string> cleaned = PathUnescape(CleanPath(PathEscapeWhole(p), false));
  std::string new_path = cleaned.ok() ? std::move(*cleaned) : p;
  std::string raw = u.raw_path;
  if (!raw.empty()) {
    if (raw[0] != '/') raw.insert(0, "/");
    lib::Result<std::string> raw_decoded = PathUnescape(raw);
    // The old escaping survives only if it still decodes to the cleaned path: "/a%2Fb" fits
    // "/a/b", but "/..%2Fx" decodes to "/../x" while the cleaned path is "/x", so it is cleared.
    if (!raw_decoded.ok() || *raw_decoded != new_path || raw == PathEscapeWhole(new_path)) raw.clear();
  }
  u.path = std::move(new_path);
  u.raw_path = std::move(raw);
}

// Whether a segment of the decoded path is "..".
bool climbs(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// "{http.request.uri.path}" and the file matcher's path parts go into a new
// path escaped, before the general replacement sees them.
constexpr std::string_view kFilePlaceholders[] = {"{http.matchers.file.relative}", "{http.matchers.file.remainder}"};

std::string escapePathPlaceholders(std::string_view path, const lib::http::Request& r, const Replacer& repl) {
  std::string out(path);
  if (out.find('{') == std::string::npos) return out;
  if (out.find("{http.request.uri.path}") != std::string::npos) {
    replaceAllIn(out, "{http.request.uri.path}", r.url.EscapedPath());
  }
  for (std::string_view placeholder : kFilePlaceholders) {
    if (out.find(placeholder) == std::string::npos) continue;
    std::optional<PlaceholderValue> v = repl.Get(placeholder.substr(1, placeholder.size() - 2));
    // A missing or non-string value is left in braces for the general replacement that follows in
    // rewriteURI.
    if (!v || v->kind() != PlaceholderValue::Kind::kString) continue;
    replaceAllIn(out, placeholder, escapePathPreservingSlashes(v->text()));
  }
  return out;
}

}  // namespace

// Escapes text as a single segment, then turns the escaped slashes back. A literal "%2F" in text
// is not caught by that, since it has become "%252F".
std::string escapePathPreservingSlashes(std::string_view text) {
  std::string escaped = lib::http::PathEscape(text);
  replaceAllIn(escaped, "%2F", "/");
  return escaped;
}

// pos is signed because trimPathSuffix asks about i_suffix - 2, which falls below zero near the
// start of the suffix.
bool hasValidPercentEncoding(std::string_view text, long pos) {
  if (pos < 0 || static_cast<size_t>(pos) + 3 > text.size() || text[pos] != '%') return false;
  return PathUnescape(text.substr(pos, 3)).ok();
}

// Walks path and prefix side by side, ignoring case, and returns the path unchanged unless the
// whole prefix was matched. The prefix decides how an escape is read: "/a b" matches "/a%20b" by
// its decoded byte, while "/a%2Fb" holds an escape of its own and is compared character by
// character, so it does not match "/a/b".
std::string trimPathPrefix(std::string_view escaped_path, std::string_view prefix) {
  size_t i_path = 0, i_prefix = 0;
  while (i_path < escaped_path.size() && i_prefix < prefix.size()) {
    unsigned char ch = static_cast<unsigned char>(escaped_path[i_path]);
    if (ch == '%' && !hasValidPercentEncoding(prefix, static_cast<long>(i_prefix)) &&
        escaped_path.size() - i_path >= 3) {
      lib::Result<std::string> decoded = PathUnescape(escaped_path.substr(i_path, 3));
      if (!decoded.ok()) return std::string(escaped_path);
      ch = static_cast<unsigned char>((*decoded)[0]);
      i_path += 2;
    }
    if (!equalFold(ch, static_cast<unsigned char>(prefix[i_prefix]))) return std::string(escaped_path);
    ++i_path;
    ++i_prefix;
  }
  if (i_prefix < prefix.size()) return std::string(escaped_path);
  return std::string(escaped_path.substr(i_path));
}

// The mirror of trimPathPrefix, walking from the right. An escape is recognized at its last digit:
// with suffix " x" on "/a%20x", i_path goes from 5 to 4, finds "%" at 2, compares the decoded
// space and lands on 1, so "/a" remains.
std::string trimPathSuffix(std::string_view escaped_path, std::string_view suffix) {
  long i_path = static_cast<long>(escaped_path.size()) - 1;
  long i_suffix = static_cast<long>(suffix.size()) - 1;
  while (i_path >= 0 && i_suffix >= 0) {
    unsigned char ch = static_cast<unsigned char>(escaped_path[i_path]);
    if (i_path >= 2 && escaped_path[i_path - 2] == '%' && !hasValidPercentEncoding(suffix, i_suffix - 2) &&
        !hasValidPercentEncoding(suffix, i_suffix)) {
      lib::Result<std::string> decoded = PathUnescape(escaped_path.substr(i_path - 2, 3));
      if (!decoded.ok()) return std::string(escaped_path);
      ch = static_cast<unsigned char>((*decoded)[0]);
      i_path -= 2;
    }
    if (!equalFold(ch, static_cast<unsigned char>(suffix[i_suffix]))) return std::string(escaped_path);
    --i_path;
    --i_suffix;
  }
  if (i_suffix >= 0) return std::string(escaped_path);
  return std::string(escaped_path.substr(0, static_cast<size_t>(i_path + 1)));
}

// Splits first and resolves placeholders piece by piece, so that delimiters inside a value do not
// shift the pieces. A key ends at "&" or "=", a value at "&" alone, so "a=b=c" has the value
// "b=c". Text written in qs is copied unescaped.
std::string buildQueryString(std::string_view qs, const Replacer& repl) {
  std::string out;
  bool is_key = true;
  while (!qs.empty()) {
    const size_t end = qs.find_first_of(is_key ? "&=" : "&");
    const std::string_view component = qs.substr(0, end);
    const bool key = is_key;
    lib::Result<std::string> replaced =
        repl.ReplaceFunc(component, [key](std::string_view name, PlaceholderValue& value) -> lib::Error {
          std::string text = ToString(value);
          // A whole query standing in key position brings its own pairs, so it goes in as it is;
          // "x={http.request.uri.query}" gets it escaped, as one value.
          if (!(key && name == "http.request.uri.query")) text = lib::http::QueryEscape(text);
          value = PlaceholderValue(std::move(text));
          return {};
        });
    // Only too many unclosed braces fail: the component then stays as written.
    const std::string text = replaced.ok() ? std::move(*replaced) : std::string(component);
    if (key) {
      if (!out.empty() && !text.empty()) out.push_back('&');
    } else {
      out.push_back('=');
    }
    out += text;
    if (end == std::string_view::npos) break;
    is_key = qs[end] == '&';
    // When the delimiter was the last character the loop ends here, which drops it: "a=1&" becomes
    // "a=1" and "b=" becomes "b".
    qs.remove_prefix(end + 1);
  }
  return out;
}

void substrReplacer::Do(lib::http::Request& r, const Replacer& repl) const {
  if (find.empty()) return;
  const std::string f = repl.ReplaceAll(find, "");
  const std::string rep = repl.ReplaceAll(replace, "");
  if (f.empty()) return;
  // Slashes are merged before the search unless find holds "//" itself, which could then no longer
  // match.
  const bool merge = find.find("//") == std::string::npos;
  const int lim = limit <= 0 ? -1 : limit;
  changePath(r, [&](std::string_view esc) { return replaceN(CleanPath(esc, merge), f, rep, lim); });
  // The limit counts afresh here, so a limit of 1 can change one place in the path and one in the
  // query.
  r.url.raw_query = replaceN(r.url.raw_query, f, rep, lim);
}

void regexReplacer::Do(lib::http::Request& r, const Replacer& repl) const {
  if (find.empty() || !re.valid()) return;
  const std::string rep = repl.ReplaceAll(replace, "");
  changePath(r, [&](std::string_view esc) { return re.ReplaceAllString(esc, rep); });
}

lib::Error queryOpsReplacement::Provision() {
  if (search_regexp.empty()) return {};
  lib::Result<lib::regex::Regex> compiled = lib::regex::Regex::Compile(search_regexp);
  if (!compiled) return lib::Errorf("replacement for query field '%s': %v", key, compiled.error());
  re = std::move(*compiled);
  return {};
}

// Collects the query into a map, so the result comes out sorted by key with repeated keys
// together, even when no operation applies: "z=1&a=2" becomes "a=2&z=1". Within a key the values
// keep their order. Delete runs last and can drop a key that set just made.
void queryOps::Do(lib::http::Request& r, const Replacer& repl) const {
  std::map<std::string, std::vector<std::string>> q;
  const lib::http::ParsedQuery parsed = lib::http::ParseQuery(r.url.raw_query);
  for (const auto& [k, v] : parsed.values.Entries()) q[k].push_back(v);

  for (const queryOpsArguments& op : rename) {
    const std::string key = repl.ReplaceAll(op.key, "");
    const std::string val = repl.ReplaceAll(op.val, "");
    if (key.empty() || val.empty() || key == val) continue;
    auto it = q.find(key);
    if (it == q.end()) continue;
    // The values are taken out before erase destroys the entry. They replace whatever val held,
    // rather than joining it.
    std::vector<std::string> values = std::move(it->second);
    q.erase(it);
    q[val] = std::move(values);
  }
  for (const queryOpsArguments& op : set) {
    const std::string key = repl.ReplaceAll(op.key, "");
    if (!key.empty()) q[key] = {repl.ReplaceAll(op.val, "")};
  }
  for (const queryOpsArguments& op : add) {
    const std::string key = repl.ReplaceAll(op.key, "");
    if (!key.empty()) q[key].push_back(repl.ReplaceAll(op.val, ""));
  }
  for (const queryOpsReplacement& op : replace) {
    const std::string key = repl.ReplaceAll(op.key, "");
    // ReplaceKnown leaves unknown placeholders as text, which lets "{unknown}" be searched for
    // literally.
    const std::string search = repl.ReplaceKnown(op.search, "");
    const std::string rep = repl.ReplaceKnown(op.replace, "");
    auto rewriteValues = [&](std::vector<std::string>& values) {
      for (std::string& v : values) {
        if (op.re.valid()) {
          v = op.re.ReplaceAllString(v, rep);
        } else if (!search.empty()) {
          v = replaceN(v, search, rep, -1);
        }
      }
    };
    if (key == "*") {
      for (auto& [k, values] : q) rewriteValues(values);
    } else if (auto it = q.find(key); it != q.end()) {
      rewriteValues(it->second);
    }
  }
  for (const std::string& d : delete_) {
    const std::string key = repl.ReplaceAll(d, "");
    if (!key.empty()) q.erase(key);
  }

  std::string out;
  for (const auto& [k, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += lib::http::QueryEscape(k);
      out.push_back('=');
      out += lib::http::QueryEscape(v);
    }
  }
  r.url.raw_query = std::move(out);
  r.url.force_query = false;
}

FERNI_REGISTER_MODULE(Rewrite);

ModuleInfo Rewrite::FerniModule() const { return MakeModuleInfo<Rewrite>("http.handlers.rewrite"); }

lib::Error Rewrite::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  file_placeholder_ = {};
  for (std::string_view placeholder : kFilePlaceholders) {
    if (uri == placeholder) file_placeholder_ = placeholder.substr(1, placeholder.size() - 2);
  }
  for (size_t i = 0; i < path_regexp.size(); ++i) {
    regexReplacer& rr = path_regexp[i];
    if (rr.find.empty()) return lib::Error("path_regexp find cannot be empty");
    lib::Result<lib::regex::Regex> compiled = lib::regex::Regex::Compile(rr.find);
    if (!compiled) return lib::Errorf("compiling regular expression %d: %v", i, compiled.error());
    rr.re = std::move(*compiled);
  }
  if (query) {
    for (queryOpsReplacement& op : query->replace) {
      if (lib::Error err = op.Provision()) {
        return lib::Errorf("compiling regular expression %s in query rewrite replace operation: %w",
                           op.search_regexp, err);
      }
    }
  }
  return {};
}

lib::async::Task<lib::Error> Rewrite::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, Handler& next) {
  // The server always gives its requests a replacer; a bare request gets a
  // throwaway one.
  Replacer* repl = GetReplacer(r);
  std::optional<Replacer> own;
  if (!repl) repl = &own.emplace();
  // Has to come before the rewrite, or the request saved would be the rewritten one.
  if (RequestState* st = StateOf(r)) st->SaveOriginal(r);
  const bool changed = RewriteRequest(r, *repl);
  if (changed && logger_.Enabled(lib::log::Level::kDebug)) {
    logger_.Debug("rewrote request", LoggableHTTPRequest(r, false), lib::log::String("method", r.method),
                  lib::log::String("uri", r.request_uri));
  }
  co_return co_await next.ServeHTTP(w, r);
}

// Splits uri into path, query and fragment as written, before its placeholders are resolved, so a
// value is treated according to the part it stands in. uri has to be non-empty, as u[0] is read;
// RewriteRequest sees to that.
void Rewrite::rewriteURI(lib::http::Request& r, const Replacer& repl) const {
  if (!file_placeholder_.empty()) {
    // The value escaped into the path, then decoded from it, is the value:
    // no query or fragment can come out of it.
    if (std::optional<PlaceholderValue> v = repl.Get(file_placeholder_);
        v && v->kind() == PlaceholderValue::Kind::kString) {
      r.url.path = v->text();
      r.url.raw_path.clear();
      return;
    }
  }
  const std::string_view u = uri;
  size_t q_mark = std::string_view::npos, f_mark = std::string_view::npos;
  for (size_t i = 0; i < u.size() && f_mark == std::string_view::npos; ++i) {
    if (u[i] == '?' && q_mark == std::string_view::npos) q_mark = i;
    if (u[i] == '#') f_mark = i;
  }
  const bool has_path = u[0] != '?' && u[0] != '#';
  const std::string_view path_text = u.substr(0, std::min(q_mark, f_mark));
  std::string_view query_text;
  if (q_mark != std::string_view::npos) {
    query_text = u.substr(q_mark + 1, f_mark == std::string_view::npos ? std::string_view::npos : f_mark - q_mark - 1);
  }
  const std::string_view fragment_text = f_mark == std::string_view::npos ? std::string_view() : u.substr(f_mark + 1);

  std::string new_path;
  std::string query_from_path;
  bool query_came_from_path = false;
  if (has_path) {
    new_path = repl.ReplaceAll(escapePathPlaceholders(path_text, r, repl), "");
    if (size_t hash = new_path.find('#'); hash != std::string::npos) new_path.resize(hash);
    if (size_t qm = new_path.find('?'); qm != std::string::npos) {
      // Query text written in uri wins; the value's own query is then cut off below.
      if (query_text.empty()) {
        query_from_path = new_path.substr(qm + 1);
        // buildQueryString resolves placeholders once more; without this, a value "/x?k={v}" would
        // have its "{v}" looked up as one.
        replaceAllIn(query_from_path, "{", "%7B");
        replaceAllIn(query_from_path, "}", "%7D");
        query_came_from_path = true;
      }
      new_path.resize(qm);
    }
  }
  const std::string_view qs = query_came_from_path ? std::string_view(query_from_path) : query_text;
  const std::string built_query = qs.empty() ? std::string() : buildQueryString(qs, repl);

  if (has_path) {
    lib::Result<std::string> decoded = PathUnescape(new_path);
    // Text that does not decode is taken as the path itself. An escaped slash ends up plain, as
    // raw_path is cleared.
    r.url.path = decoded.ok() ? std::move(*decoded) : new_path;
    r.url.raw_path.clear();
  }
  // A bare trailing "?" is enough to come here and empties the old query, while a uri without one
  // keeps it.
  if (u.find('?') != std::string_view::npos || query_came_from_path) {
    r.url.raw_query = built_query;
    r.url.force_query = false;
  }
  if (u.find('#') != std::string_view::npos) {
    r.url.fragment = repl.ReplaceAll(fragment_text, "");
    r.url.raw_fragment.clear();
  }
}

bool Rewrite::RewriteRequest(lib::http::Request& r, const Replacer& repl) const {
  // Kept for the climb check at the end, which leaves a path that did not change as it came.
  const std::string old_path = r.url.path;
  const std::string old_raw_path = r.url.raw_path;

  bool method_changed = false;
  if (!method.empty()) {
    std::string m = repl.ReplaceAll(method, "");
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    method_changed = m != r.method;
    r.method = std::move(m);
  }
  if (!uri.empty()) rewriteURI(r, repl);
  if (!strip_path_prefix.empty()) {
    std::string prefix = repl.ReplaceAll(strip_path_prefix, "");
    // "api" works like "/api". A prefix that resolves to nothing becomes "/", and canonicalizePath
    // gives the path its slash back.
    if (!prefix.starts_with('/')) prefix.insert(0, "/");
    const bool merge = prefix.find("//") == std::string::npos;
    bool trimmed = false;
    changePath(r, [&](std::string_view esc) {
      const std::string cleaned = CleanPath(esc, merge);
      std::string out = trimPathPrefix(cleaned, prefix);
      // Compared with the cleaned path, not with esc, so cleaning alone does not count as a strip.
      if (out != cleaned) trimmed = true;
      return out;
    });
    if (trimmed) canonicalizePath(r);
  }
  if (!strip_path_suffix.empty()) {
    const std::string suffix = repl.ReplaceAll(strip_path_suffix, "");
    const bool merge = suffix.find("//") == std::string::npos;
    bool trimmed = false;
    changePath(r, [&](std::string_view esc) {
      const std::string cleaned = CleanPath(esc, merge);
      std::string out = trimPathSuffix(cleaned, suffix);
      if (out != cleaned) trimmed = true;
      return out;
    });
    if (trimmed) canonicalizePath(r);
  }
  for (const substrReplacer& s : uri_substring) s.Do(r, repl);
  for (const regexReplacer& re : path_regexp) re.Do(r, repl);
  if (query) query->Do(r, repl);

  // A rewritten path whose decoded form climbs ("/static/..%2F..%2Fx" once
  // its escapes are gone) is cleaned, so that nothing after this handler,
  // an upstream least of all, sees a path above the root.
  if ((r.url.path != old_path || r.url.raw_path != old_raw_path) && climbs(r.url.path)) {
    std::string p = r.url.path;
    if (!p.starts_with('/')) p.insert(0, "/");
    r.url.path = CleanPath(p, false);
    // raw_path may still spell the climbing path and would no longer decode to this one.
    r.url.raw_path.clear();
  }

  // The fragment is not part of this line, so changing it alone returns false.
  std::string line = r.url.EscapedPath();
  if (line.empty()) line = "/";
  if (!r.url.raw_query.empty()) {
    line.push_back('?');
    line += r.url.raw_query;
  }
  const bool uri_changed = line != r.request_uri;
  r.request_uri = std::move(line);
  return method_changed || uri_changed;
}

}  // namespace ferni::fernihttp::rewrite
