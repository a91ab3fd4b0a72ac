/*
 * Splits URL text into the fields of a URL and writes those fields back as text, and does the same
 * for query strings. Parsing runs from parse through getScheme and parseAuthority to URL::SetPath;
 * unescape decodes host, user info, path and fragment under a Mode, while the query stays raw
 * until ParseQuery. Paths and fragments are held decoded, with the received spelling kept beside
 * them only when default escaping would not reproduce it. ParseRequestURIInto and AppendRequestURI
 * take a shorter way for plain paths, through a table built from the same shouldEscape rules that
 * escape uses.
 */
#include "lib/http/url.h"

#include <algorithm>

#include "lib/base/format.h"

namespace ferni::lib::http {

namespace {

// The part of a URL that a text belongs to, since the same byte can be data in one part and a
// delimiter in another: "/" stays bare under kPath but becomes "%2F" under kPathSegment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call it only after isHex has accepted c, because any other byte falls into the last line and
// gives a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
constexpr bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tells whether c must be written as %XX in this mode. escape, unescape, validEncoded and the
// plain-path table all depend on it, so a change here shifts both what is written and what is
// accepted.
constexpr bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) return false;
  // These bytes stay bare in a host because unescape refuses escaped ASCII there: a "<" written as
  // "%3C" could not be read back. Brackets and colons also carry IPv6 literals and ports.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Reserved bytes are escaped only where they would be read as a delimiter, such as ":" in a
      // user name or "?" in a path. Host modes reach the default with just "/", "?" and "@" left,
      // and those end up escaped.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// Writes s with upper-case %XX for the bytes that shouldEscape names. In a query component a space
// becomes "+", so "a b&c" gives "a+b%26c".
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      // The cast keeps the table index within 0 to 15; a signed char of 0x80 or above would shift
      // to a negative index.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Errorf("invalid URL escape %q", std::string(s)); }

// Works in two passes: the first validates the whole text and counts escapes, the second decodes.
// The second can therefore read two bytes past each "%" without checking bounds.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::size_t percents = 0;
  bool has_plus = false;
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%':
        ++percents;
        // A cut-off escape such as "%4" fails the length test before its missing digit is read.
        // The error quotes at most three bytes, so "%zz9" is reported as "%zz".
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
          std::string_view bad = s.substr(i);
          if (bad.size() > 3) bad = bad.substr(0, 3);
          return escapeError(bad);
        }
        // In a host only non-ASCII bytes may be escaped (and "%25" in a zone).
        if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
          return escapeError(s.substr(i, 3));
        // A zone may also escape a space or any byte that could stand bare in a host: "%20" and
        // "%41" pass, while "%2F" is refused because "/" has to be escaped in a host.
        if (mode == Mode::kZone) {
          const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
          if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<char>(v), Mode::kHost))
            return escapeError(s.substr(i, 3));
        }
        i += 3;
        break;
      case '+':
        // Only a query component reads "+" as a space; elsewhere it is a literal plus and needs no
        // second pass.
        has_plus = mode == Mode::kQueryComponent;
        ++i;
        break;
      default:
        // Bare bytes of 0x80 and above are let through in a host, whereas an ASCII byte that would
        // need escaping, such as a space, is an error.
        if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(s[i]) < 0x80 &&
            shouldEscape(s[i], mode))
          return Errorf("invalid character %q in host name", std::string(1, s[i]));
        ++i;
    }
  }
  if (percents == 0 && !has_plus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one, so "a%20b" reserves 5 - 2 = 3.
  out.reserve(s.size() - 2 * percents);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is a valid escaped form in the given mode: escapes are well
// formed and no byte that the mode escapes stands bare (sub-delims allowed).
bool validEncoded(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      // These pass even where escape would encode them. That lets a received "/a!b" count as valid
      // although escape would write "/a%21b", and EscapedPath can return the sender's spelling.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']':
        break;
      case '%':
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        i += 2;
        break;
      default:
        if (shouldEscape(s[i], mode)) return false;
    }
  }
  return true;
}

// Without the cast, bytes of 0x80 and above would be negative where char is signed and would count
// as control characters. A space is not one.
bool hasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The scheme before the first ":" when the text starts with one.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      return std::pair<std::string, std::string_view>{std::move(scheme), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Accepts nothing at all, or a colon followed by digits. A lone ":" passes, and the number's range
// is not checked, so ":99999" passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the host decoded, with its brackets and port still attached. The port is checked on the
// raw text, before any decoding.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) return Errorf("invalid port %q after host", std::string(colon_port));
    // An IPv6 zone is escaped as "%25".
    const std::size_t zone = host.substr(0, close).find("%25");
    // The zone has looser escape rules than the address, so the three pieces are decoded
    // separately: "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80" and comes out
    // as "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) return Errorf("invalid port %q after host", std::string(colon_port));
  }
  return unescape(host, Mode::kHost);
}

// Splits at the last "@", so "a@b@host" has the user info "a@b". Without an "@", u.user stays
// unset; with one it is set, even if the name is empty. On an error u may already hold the host,
// and parse then drops the whole URL.
Error parseAuthority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return Error("net/url: invalid userinfo");
    }
  }
  UserInfo ui;
  // The first colon ends the name, so "u:p:q" has the password "p:q". password_set tells "u:" with
  // an empty password from "u" with none.
  const std::size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return pass.error();
    ui.password = std::move(*pass);
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return {};
}

// Keeps the raw spelling only when it differs from the default one: "a%21" decodes to "a!", which
// escape leaves as "a!", so raw_fragment holds "a%21".
Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::kFragment);
  if (!frag.ok()) return frag.error();
  u.fragment = std::move(*frag);
  u.raw_fragment = escape(u.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

// With via_request the text must be "*", begin with "/" or carry a scheme. The steps depend on
// their order: the scheme comes off first, then the query, so that a "/" or "@" inside the query
// cannot be taken for part of the path or authority.
Result<URL> parse(std::string_view raw, bool via_request) {
  if (hasCTL(raw)) return Error("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Error("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = getScheme(raw);
  if (!scheme.ok()) return scheme.error();
  u.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // A scheme without a following slash makes the rest opaque and undecoded: "mailto:a@b" stores
    // "a@b".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Error("invalid URI for request");
    // A first segment with a colon would read as a scheme.
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Error("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    std::string_view remainder;
    if (slash != std::string_view::npos) {
      remainder = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return err;
    rest = remainder;
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }
  if (Error err = u.SetPath(rest)) return err;
  return u;
}

Error wrapURLError(std::string_view op, std::string_view raw, const Error& err) {
  return Errorf("%s %q: %w", std::string(op), std::string(raw), err);
}

}  // namespace

// A colon inside the name is written as "%3A", which leaves the first bare colon as the separator
// that parseAuthority looks for.
std::string UserInfo::String() const {
  std::string s = escape(username, Mode::kUserPassword);
  if (password_set) {
    s += ':';
    s += escape(password, Mode::kUserPassword);
  }
  return s;
}

// "[::1]:80" gives "::1", without brackets, and "example.com:80" gives "example.com". The view
// points into host and holds only while host is unchanged.
std::string_view URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    return close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  }
  const std::size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

// For a bracketed host the search starts after "]", because the colons of an IPv6 address are not
// port separators. The result has no colon, and is empty when there is no port.
std::string_view URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    return h.starts_with(":") ? h.substr(1) : std::string_view();
  }
  const std::size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
}

// Sets path and raw_path together. "/a%20b" escapes back to itself, so raw_path is cleared;
// "/a%2Fb" decodes to "/a/b", which would lose the escaped slash, so the original is kept. On an
// error neither field changes.
Error URL::SetPath(std::string_view escaped) {
  auto p = unescape(escaped, Mode::kPath);
  if (!p.ok()) return p.error();
  path = std::move(*p);
  if (escape(path, Mode::kPath) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return {};
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path. After someone assigns path directly, the
  // stale spelling is ignored and path is escaped afresh.
  if (!raw_path.empty() && validEncoded(raw_path, Mode::kPath)) {
    auto p = unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  // escape would turn the asterisk into "%2A", which is no longer the special "*" target.
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Mode::kFragment)) {
    auto f = unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Mode::kFragment);
}

std::string URL::RequestURI() const {
  std::string result;
  AppendRequestURI(result);
  return result;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (omit_host && host.empty() && !user) {
        // nothing: "scheme:/path"
      } else {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out += '@';
        }
        out += escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // Without this slash a relative path would run into the host: "h" and "a" would read as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon needs "./".
      const std::size_t colon = p.find(':');
      const std::size_t slash = p.find('/');
      // ParseURL would take the "a" of "a:b" for a scheme, so it is written as "./a:b".
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view frag;
  bool has_frag = false;
  // The fragment is cut off first, so a "?" after the "#" belongs to it: "/p#a?b" has no query.
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    has_frag = true;
    raw = raw.substr(0, hash);
  }
  auto u = parse(raw, false);
  if (!u.ok()) return wrapURLError("parse", raw, u.error());
  if (has_frag) {
    if (Error err = setFragment(*u, frag)) return wrapURLError("parse", raw, err);
  }
  return u;
}

// Does not split off a fragment: in "/a#b" the "#" becomes part of the path.
Result<URL> ParseRequestURI(std::string_view raw) {
  auto u = parse(raw, true);
  if (!u.ok()) return wrapURLError("parse", raw, u.error());
  return u;
}

namespace {

// Bytes that may stand in a path as they are: not escaped, not needing it.
struct PlainPathTable {
  bool plain[256] = {};
  // Built at compile time. Spaces, control bytes, DEL and bytes from 0x80 up stay false, and so
  // does "?", which is where the quick scan in ParseRequestURIInto stops.
  constexpr PlainPathTable() {
    for (int c = 0x21; c < 0x7f; ++c) plain[c] = c != '%' && !shouldEscape(static_cast<char>(c), Mode::kPath);
  }
};
constexpr PlainPathTable kPlainPath;

}  // namespace

// Appends to out without clearing it. An empty path is written as "/", and an opaque part
// beginning with "//" gets its scheme back in front.
void URL::AppendRequestURI(std::string& out) const {
  if (!opaque.empty()) {
    if (opaque.starts_with("//")) {
      out += scheme;
      out += ':';
    }
    out += opaque;
  } else if (raw_path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
               return kPlainPath.plain[static_cast<unsigned char>(c)];
             })) {
    // A path that needs no escaping goes as it is, without a copy.
    out += path.empty() ? std::string_view("/") : std::string_view(path);
  } else {
    const std::string p = EscapedPath();
    out += p.empty() ? std::string_view("/") : std::string_view(p);
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
}

// Gives the same fields as ParseRequestURI, but fills u in place when the path is plain and the
// query has no control bytes. Anything else takes the full parser, and u stays untouched if that
// fails.
Error ParseRequestURIInto(std::string_view raw, URL& u) {
  if (!raw.empty() && raw[0] == '/') {
    std::size_t i = 0;
    while (i < raw.size() && kPlainPath.plain[static_cast<unsigned char>(raw[i])]) ++i;
    std::string_view path = raw.substr(0, i);
    std::string_view query;
    bool force_query = false;
    bool plain = i == raw.size();
    if (!plain && raw[i] == '?') {
      query = raw.substr(i + 1);
      plain = !hasCTL(query);
      force_query = query.empty();
    }
    if (plain) {
      // Every field is reset or assigned, since u may still hold values from an earlier parse.
      u.scheme.clear();
      u.opaque.clear();
      u.user.reset();
      u.host.clear();
      u.path.assign(path);
      u.raw_path.clear();
      u.omit_host = false;
      u.force_query = force_query;
      u.raw_query.assign(query);
      u.fragment.clear();
      u.raw_fragment.clear();
      return {};
    }
  }
  auto parsed = ParseRequestURI(raw);
  if (!parsed.ok()) return parsed.error();
  u = std::move(*parsed);
  return {};
}

// Keeps slashes, so "a/b" stays as it is; PathEscape treats its input as one segment and gives
// "a%2Fb".
std::string PathEscapeWhole(std::string_view path) { return escape(path, Mode::kPath); }
std::string PathEscape(std::string_view segment) { return escape(segment, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }

// Returns the first value added under key. An absent key and an empty value look the same here,
// and Has tells them apart. The view ends with the next change to the entries.
std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return {};
}

std::vector<std::string_view> Values::GetAll(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_)
    if (k == key) out.push_back(v);
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

void Values::Add(std::string_view key, std::string_view value) { entries_.emplace_back(key, value); }

// Replaces all values of key with one, placed at the end. Neither argument may point into these
// entries, because Del moves or destroys strings before Add copies them.
void Values::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Values::Del(std::string_view key) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; }),
                 entries_.end());
}

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  // The stable sort orders keys but keeps each key's values as added: b=2, a=1, b=1 becomes
  // "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(e->first);
    out += '=';
    out += QueryEscape(e->second);
  }
  return out;
}

// A bad pair is skipped and the rest is still read; only the first error is kept. "a=1;b=2&c=3"
// therefore yields an error together with c=3.
ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  while (!raw.empty()) {
    std::string_view pair = raw;
    // raw moves past the pair before any continue below, otherwise a skipped pair would loop
    // forever.
    if (const std::size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    if (pair.find(';') != std::string_view::npos) {
      if (!out.error) out.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first "=" splits, so "a=b=c" has the value "b=c", and a bare "a" has an empty one.
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!out.error) out.error = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!out.error) out.error = v.error();
      continue;
    }
    out.values.Add(*k, *v);
  }
  return out;
}

std::string RedactURL(std::string_view raw) {
  const std::size_t scheme_end = raw.find("://");
  if (scheme_end == std::string_view::npos) return std::string(raw);
  const std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = raw.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = raw.size();
  const std::string_view authority = raw.substr(auth_start, auth_end - auth_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += raw.substr(auth_start + at);
  return out;
}

}  // namespace ferni::lib::http
