/*
 * Splits URL text into a URLRecord and canonicalises single components with the same encoders and
 * host parser. ParseURL trims the input, reads the scheme and picks parseFile, parseRelative or
 * parseAuthority; these pass on the text and an index and fill the record from left to right.
 * url.scheme has to be set before they run, because it decides about backslashes, default ports
 * and encode sets. Path reading appends to url.path, so whatever stands there is the base path to
 * resolve against. Failure comes back as false or an empty optional, and ParseURL then drops the
 * half-filled record.
 */
#include "lib/urlpattern/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/base/format.h"

namespace ferni::lib::urlpattern {
namespace {

// The sets build on one another: kSpecialQuery and kPath extend kQuery, and kUserinfo extends
// kPath. kFragment stands apart, since it has the backquote but not "#".
enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// True when c has to be written as %XX. "%" is in none of the sets, so an escape already present
// in the input, such as "%41", passes through unchanged instead of becoming "%2541".
bool inSet(unsigned char c, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes belong to every set; this test is all there is to kC0, which
  // therefore leaves a space alone.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return inSet(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      // A bare "?" or "#" inside a path would read as the start of the query or fragment once the
      // URL is written out.
      return inSet(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return inSet(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only begin an overlong form of an ASCII
  // character.
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    cp = b & 0x0f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // within s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // The lead byte alone does not rule out overlong forms, surrogates or values past U+10FFFF. For
  // ED A0 80 the bits add up to 0xd800, a surrogate, so the result is 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

// Upper-case digits matter because results are compared as text: 0x2f has to give "%2F", not
// "%2f".
void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Appends s percent-encoded with set; bytes that are not UTF-8 stand for
// U+FFFD, as the URL parser decodes its input.
void encodeInto(std::string& out, std::string_view s, EncodeSet set) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (inSet(c, set)) {
        appendHex(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const size_t n = utf8Len(s, i);
    if (n == 0) {
      // The three escapes are U+FFFD in UTF-8. Moving on by a single byte lets decoding pick up
      // again at the next valid lead byte, so two stray bytes give two replacements.
      out.append("%EF%BF%BD");
      ++i;
      continue;
    }
    // Non-ASCII bytes are in every set, so the whole sequence is escaped without asking inSet:
    // U+00E9 becomes "%C3%A9".
    for (size_t k = 0; k < n; ++k) appendHex(out, static_cast<unsigned char>(s[i + k]));
    i += n;
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  encodeInto(out, s, set);
  return out;
}

// Returns -1 for a character that is no hexadecimal digit. parseIPv4Number also reads decimal and
// octal digits through it and compares the result with its radix.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes such as "%zz" or a trailing "%2" are kept as they are. Decoded output is not
// scanned again, so "%2541" gives "%41".
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// These three work on ASCII alone, independent of the locale, and accept negative char values,
// which the <cctype> functions do not.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Bytes that may not appear in a host of either kind, mostly because they would end the host or
// change how the URL around it is read.
bool forbiddenHost(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Applied after percent-decoding, so a "%" found here is left over from a malformed or doubly
// encoded escape. Opaque hosts are not decoded and may keep theirs.
bool forbiddenDomain(unsigned char c) { return forbiddenHost(c) || c < 0x20 || c == '%' || c == 0x7f; }

// ---- IPv4 ----

// One dotted part: decimal, octal after "0", hexadecimal after "0x".
std::optional<uint64_t> parseIPv4Number(std::string_view s) {
  // An empty part, as in "1..2", is no number. "0x" without digits is one, however, and yields 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    // With the prefix gone, "0x1F" reads as 31 and "010" as 8. A lone "0" has size 1 and stays
    // decimal.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hexVal(c);
    // Rejects letters in decimal numbers and the digits 8 and 9 in octal ones, so "09" is not a
    // number.
    if (d < 0 || d >= radix) return std::nullopt;
    // Anything this large fails the range check anyway; keep it from wrapping.
    v = v > (uint64_t(1) << 40) ? v : v * uint64_t(radix) + uint64_t(d);
  }
  return v;
}

// Yields at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and "". The parts are views into s.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a domain has to be an IPv4 address: when its last label is numeric, parseHost
// accepts it as an address or not at all. "foo.1" is thus an error, not a domain.
bool endsInNumber(std::string_view s) {
  std::vector<std::string_view> parts = splitDots(s);
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Catches labels like "09", which parseIPv4Number refuses as octal. Without this test such a
  // host would pass as an ordinary domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), isDigit)) return true;
  return parseIPv4Number(last).has_value();
}

// Accepts one to four numbers, the last of which fills all the bytes the others leave over, and
// writes the result as four decimal bytes.
std::optional<std::string> parseIPv4(std::string_view s) {
  std::vector<std::string_view> parts = splitDots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (std::string_view p : parts) {
    std::optional<uint64_t> n = parseIPv4Number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last number has 5 - n bytes to itself: below 256 with four parts, below 2^32 with one.
  if (nums.back() >= (uint64_t(1) << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// ---- IPv6 ----

std::optional<std::string> parseIPv6(std::string_view s) {
  // Takes the address without its brackets. No valid address text comes near 64 characters, so
  // longer input is turned down before it is copied.
  if (s.empty() || s.size() > 64) return std::nullopt;
  // inet_pton wants a NUL-terminated string, which a view does not promise.
  const std::string text(s);
  unsigned char bin[16];
  if (inet_pton(AF_INET6, text.c_str(), bin) != 1) return std::nullopt;
  std::array<uint16_t, 8> pieces;
  // inet_pton writes the bytes in network order, high byte first, so 0x20 and 0x01 make the piece
  // 0x2001.
  for (size_t i = 0; i < 8; ++i) pieces[i] = uint16_t(bin[2 * i] << 8 | bin[2 * i + 1]);
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // The piece before the run has already written one ":", so a second completes the "::"; a run
    // at the very start has to write both. For address 1 the run covers pieces 0 to 6, and the
    // output is "[::1]".
    if (i == best) {
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    out.append(fmt::format("{:x}", pieces[i]));
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Letter case and existing escapes are kept; controls and non-ASCII bytes get escaped. No IDNA or
// IPv4 reading takes place here.
std::optional<std::string> parseOpaqueHost(std::string_view s) {
  for (char c : s)
    if (forbiddenHost(static_cast<unsigned char>(c))) return std::nullopt;
  return encode(s, EncodeSet::kC0);
}

// Host parsing; special schemes get domains (IDNA, IPv4), others opaque hosts.
std::optional<std::string> parseHost(std::string_view s, bool special) {
  // Brackets mean IPv6 whether or not the scheme is special. The size test keeps a lone "[" from
  // making the length below wrap around.
  if (!s.empty() && s[0] == '[') {
    if (s.size() < 2 || s.back() != ']') return std::nullopt;
    return parseIPv6(s.substr(1, s.size() - 2));
  }
  if (!special) return parseOpaqueHost(s);
  // Decoding has to come before the forbidden-character check: "a%2Fb" turns into "a/b" and is
  // then refused.
  std::string domain = percentDecode(s);
  bool ascii = true;
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    c = lower(c);
  }
  if (!ascii) {
    char* out = nullptr;
    // libidn2 allocates the result, which is released with idn2_free on both paths. The ASCII form
    // replaces the domain, and the checks below run on that form.
    if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
      if (out) idn2_free(out);
      return std::nullopt;
    }
    domain = out;
    idn2_free(out);
    for (char& c : domain) c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (forbiddenDomain(static_cast<unsigned char>(c))) return std::nullopt;
  if (endsInNumber(domain)) return parseIPv4(domain);
  return domain;
}

// ---- paths ----

bool isSingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Looks at segments that are already encoded, which works because "%2e" passes through encodeInto
// unchanged. Each of the two dots may be literal or escaped, in either letter case.
bool isDoubleDot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
                            ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  return s.size() == 6 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") &&
         (s.substr(3) == "%2e" || s.substr(3) == "%2E");
}

// Drops the last segment along with its slash: "/a/b" becomes "/a", then "". An empty path stays
// empty, so surplus ".." segments cannot climb above the root.
void shorten(URLRecord& url) {
  size_t slash = url.path.rfind('/');
  if (slash != std::string::npos) url.path.erase(slash);
}

// The path state: reads segments from s at i up to the end, or up to "?" or
// "#" when stop_at_query; returns where it stopped.
size_t parsePath(std::string_view s, size_t i, bool special, bool stop_at_query, URLRecord& url) {
  // Holds the current segment, already encoded. The caller starts i after the leading slash, since
  // each finished segment is appended with a slash of its own.
  std::string buffer;
  for (;; ++i) {
    // The end of the text acts as one more terminator, so the last segment is handled like the
    // others.
    const bool end = i >= s.size();
    const char c = end ? '\0' : s[i];
    const bool slash = !end && (c == '/' || (special && c == '\\'));
    const bool query = !end && stop_at_query && (c == '?' || c == '#');
    if (end || slash || query) {
      if (isDoubleDot(buffer)) {
        shorten(url);
        // A dot segment that ends the path still leaves a directory: for "/a/b/.." shorten leaves
        // "/a" and this makes it "/a/". Before another slash nothing is added, because the next
        // segment brings its own.
        if (!slash) url.path.append("/");
      } else if (isSingleDot(buffer)) {
        if (!slash) url.path.append("/");
      } else {
        // Empty segments are kept, so "/a//b" retains both slashes.
        url.path.append("/").append(buffer);
      }
      buffer.clear();
      if (!slash) return i;
      continue;
    }
    // Takes a whole UTF-8 sequence at a time, since encodeInto would see its bytes as invalid if
    // they came one by one. An invalid byte counts as length 1. The loop's ++i covers the last
    // byte.
    const size_t n = static_cast<unsigned char>(c) < 0x80 ? 1 : std::max<size_t>(1, utf8Len(s, i));
    encodeInto(buffer, s.substr(i, n), EncodeSet::kPath);
    i += n - 1;
  }
}

// Query and fragment from s at i ("?" or "#" or the end).
void parseQueryFragment(std::string_view s, size_t i, URLRecord& url) {
  // A bare "?" sets an empty query, while without "?" url.query is left untouched; parseRelative
  // relies on that to keep a query taken from the base.
  if (i < s.size() && s[i] == '?') {
    size_t hash = s.find('#', i + 1);
    // The query runs to the first "#", and further "?" characters are part of it.
    std::string_view q = s.substr(i + 1, hash == std::string_view::npos ? std::string_view::npos : hash - i - 1);
    url.query = encode(q, IsSpecialScheme(url.scheme) ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    i = hash == std::string_view::npos ? s.size() : hash;
  }
  if (i < s.size() && s[i] == '#') url.fragment = encode(s.substr(i + 1), EncodeSet::kFragment);
}

// The path start state at s[i] followed by query and fragment.
void parsePathStart(std::string_view s, size_t i, URLRecord& url) {
  const bool special = IsSpecialScheme(url.scheme);
  if (special) {
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    i = parsePath(s, i, true, true, url);
  } else if (i < s.size() && s[i] != '?' && s[i] != '#') {
    if (s[i] == '/') ++i;
    i = parsePath(s, i, false, true, url);
  }
  parseQueryFragment(s, i, url);
}

// The authority at s[i] (slashes already skipped), then the rest.
bool parseAuthority(std::string_view s, size_t i, URLRecord& url) {
  const bool special = IsSpecialScheme(url.scheme);
  size_t end = i;
  while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !(special && s[end] == '\\')) ++end;
  std::string_view auth = s.substr(i, end - i);
  // The last "@" ends the credentials, and earlier ones are escaped: "a@b@h" has the username
  // "a%40b" and the host "h".
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    // The first colon separates name and password; later colons belong to the password and are
    // escaped.
    size_t colon = info.find(':');
    url.username = encode(info.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), EncodeSet::kUserinfo);
    auth = auth.substr(at + 1);
    if (auth.empty()) return false;
  }
  // Finds the colon before the port and skips those between the brackets of an IPv6 address, as in
  // "[::1]:80".
  size_t colon = std::string_view::npos;
  bool brackets = false;
  for (size_t k = 0; k < auth.size(); ++k) {
    if (auth[k] == '[') brackets = true;
    if (auth[k] == ']') brackets = false;
    if (auth[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = auth.substr(0, colon);
  // An empty host is accepted for file URLs and non-special schemes, provided neither credentials
  // nor a port colon come with it.
  if (host.empty()) {
    if (special && url.scheme != "file") return false;
    if (colon != std::string_view::npos || at != std::string_view::npos) return false;
  }
  if (url.scheme == "file" && host == "localhost") host = "";
  if (host.empty()) {
    url.host = "";
  } else {
    std::optional<std::string> h = parseHost(host, special);
    if (!h) return false;
    url.host = std::move(*h);
  }
  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    // A colon with nothing after it, as in "h:", counts as no port.
    if (!port.empty()) {
      uint32_t v = 0;
      for (char c : port) {
        if (!isDigit(c)) return false;
        v = v * 10 + uint32_t(c - '0');
        // Checking after each digit keeps v far from overflow however long the text is. Leading
        // zeros do no harm: "0080" is 80.
        if (v > 65535) return false;
      }
      if (int(v) != DefaultPort(url.scheme)) url.port = uint16_t(v);
    }
  }
  parsePathStart(s, end, url);
  return true;
}

// The scheme is not copied, since callers have set it already.
void copyAuthority(const URLRecord& from, URLRecord& to) {
  to.username = from.username;
  to.password = from.password;
  to.host = from.host;
  to.port = from.port;
}

// Tests the bounds itself, so callers may ask about positions past the end.
bool slashAt(std::string_view s, size_t i, bool special) {
  return i < s.size() && (s[i] == '/' || (special && s[i] == '\\'));
}

// A reference resolved against base, from s[i] on; url.scheme is set.
bool parseRelative(std::string_view s, size_t i, const URLRecord& base, URLRecord& url) {
  const bool special = IsSpecialScheme(url.scheme);
  // Two slashes replace the whole authority and keep just the scheme; a single slash keeps the
  // authority and replaces the path.
  if (slashAt(s, i, special)) {
    if (slashAt(s, i + 1, special)) {
      i += 2;
      if (special)
        while (slashAt(s, i, true)) ++i;
      return parseAuthority(s, i, url);
    }
    copyAuthority(base, url);
    parsePathStart(s, i, url);
    return true;
  }
  copyAuthority(base, url);
  url.path = base.path;
  // An empty reference means the base itself without its fragment, which is not inherited in any
  // branch.
  if (i >= s.size()) {
    url.query = base.query;
    return true;
  }
  if (s[i] == '?' || s[i] == '#') {
    // A lone fragment keeps the base query, whereas "?" replaces it.
    if (s[i] == '#') url.query = base.query;
    parseQueryFragment(s, i, url);
    return true;
  }
  // The reference takes the place of the last base segment: "c" against "/a/b" first leaves "/a",
  // then parsePath appends "/c". Dot segments in the reference go on to shorten the same path.
  shorten(url);
  parseQueryFragment(s, parsePath(s, i, special, true, url), url);
  return true;
}

// base may be null here, unlike in parseRelative. Backslashes count as slashes throughout, as file
// is a special scheme.
bool parseFile(std::string_view s, size_t i, const URLRecord* base, URLRecord& url) {
  if (slashAt(s, i, true) && slashAt(s, i + 1, true)) return parseAuthority(s, i + 2, url);
  // A file URL has a host that is empty, not absent. A base file URL supplies its own host when
  // the reference names none.
  url.host = "";
  if (base && base->scheme == "file") {
    url.host = base->host;
    if (!slashAt(s, i, true)) return parseRelative(s, i, *base, url);
  }
  parsePathStart(s, i, url);
  return true;
}

}  // namespace

// Compares exact lower-case text, so ParseURL lowers the scheme before asking.
bool IsSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// -1 cannot equal a parsed port, so a port given with a scheme that has no default is kept. File
// is such a scheme.
int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

std::optional<URLRecord> ParseURL(std::string_view input, const URLRecord* base) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Declared at function level because input is pointed at it below and is read until the function
  // returns.
  std::string cleaned;
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    input = cleaned;
  }
  URLRecord url;
  size_t i = 0;
  if (!input.empty() && isAlpha(input[0])) {
    // A scheme needs a colon right after its run of allowed characters. In "foo/bar:1" the run
    // stops at "/", so i stays 0 and the whole text is a reference.
    size_t k = 1;
    while (k < input.size() && (isAlpha(input[k]) || isDigit(input[k]) || input[k] == '+' || input[k] == '-' ||
                                input[k] == '.'))
      ++k;
    if (k < input.size() && input[k] == ':') {
      url.scheme.reserve(k);
      for (size_t j = 0; j < k; ++j) url.scheme.push_back(lower(input[j]));
      i = k + 1;
    }
  }
  if (url.scheme.empty()) {
    if (!base) return std::nullopt;
    url.scheme = base->scheme;
    // An opaque path has no segments to resolve against, so the one reference allowed is a
    // fragment, such as "#x" against "mailto:a".
    if (base->opaque_path) {
      if (i >= input.size() || input[i] != '#') return std::nullopt;
      url.path = base->path;
      url.opaque_path = true;
      url.query = base->query;
      parseQueryFragment(input, i, url);
      return url;
    }
    if (url.scheme == "file") {
      if (!parseFile(input, i, base, url)) return std::nullopt;
      return url;
    }
    if (!parseRelative(input, i, *base, url)) return std::nullopt;
    return url;
  }
  if (url.scheme == "file") {
    if (!parseFile(input, i, base, url)) return std::nullopt;
    return url;
  }
  if (IsSpecialScheme(url.scheme)) {
    if (base && base->scheme == url.scheme && !slashAt(input, i, true)) {
      if (!parseRelative(input, i, *base, url)) return std::nullopt;
      return url;
    }
    while (slashAt(input, i, true)) ++i;
    // The slashes before the host have been skipped whatever their number, so "https:h" without a
    // base also names host "h".
    if (!parseAuthority(input, i, url)) return std::nullopt;
    return url;
  }
  // For other schemes the slash count matters: two introduce an authority, one starts a path and
  // leaves the host absent, and none makes the path opaque.
  if (slashAt(input, i, false)) {
    if (slashAt(input, i + 1, false)) {
      if (!parseAuthority(input, i + 2, url)) return std::nullopt;
      return url;
    }
    parsePathStart(input, i, url);
    return url;
  }
  // An opaque path: everything up to the query or fragment.
  url.opaque_path = true;
  size_t end = input.find_first_of("?#", i);
  if (end == std::string_view::npos) end = input.size();
  // Dot segments and spaces stay as written; just controls and non-ASCII bytes are escaped.
  url.path = encode(input.substr(i, end - i), EncodeSet::kC0);
  parseQueryFragment(input, end, url);
  return url;
}

// Lowers the letters and checks scheme syntax: "HTTP" gives "http", while "1a" fails because a
// letter must come first.
Result<std::string> CanonicalizeProtocol(std::string_view value) {
  if (value.empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (!(isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'))))
      return Errorf("invalid protocol %q", value);
    out.push_back(lower(c));
  }
  return out;
}

std::string CanonicalizeUserinfo(std::string_view value) { return encode(value, EncodeSet::kUserinfo); }

Result<std::string> CanonicalizeHostname(std::string_view value) {
  if (value.empty()) return std::string();
  std::optional<std::string> host = parseHost(value, true);
  if (!host) return Errorf("invalid hostname %q", value);
  return std::move(*host);
}

// Checks characters and does not parse an address, because a piece such as "[::" is incomplete by
// itself. Zero runs are therefore not compressed here.
Result<std::string> CanonicalizeIPv6Hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!(hexVal(c) >= 0 || c == '[' || c == ']' || c == ':')) return Errorf("invalid IPv6 hostname %q", value);
    out.push_back(lower(c));
  }
  return out;
}

// Converting to a number and back removes leading zeros: "0080" gives "80", or "" when protocol is
// "http".
Result<std::string> CanonicalizePort(std::string_view value, std::string_view protocol) {
  if (value.empty()) return std::string();
  uint32_t v = 0;
  for (char c : value) {
    if (!isDigit(c)) return Errorf("invalid port %q", value);
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return Errorf("invalid port %q", value);
  }
  if (!protocol.empty() && int(v) == DefaultPort(protocol)) return std::string();
  return std::to_string(v);
}

std::string CanonicalizePathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // A piece from the middle of a path must not lose leading dot segments to
  // the root: "/-" keeps them apart and is cut off again.
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  URLRecord url;
  url.scheme = "https";
  // Starts after the slash and does not stop at "?" or "#", which are escaped as path characters
  // instead.
  parsePath(modified, 1, true, false, url);
  // ".." becomes "/-..", whose segment "-.." is no dot segment, and cutting two characters
  // restores "..". "a/.." shrinks to "/", which is too short for substr(2), hence the size test.
  if (!leading_slash) return url.path.size() >= 2 ? url.path.substr(2) : std::string();
  return std::move(url.path);
}

std::string CanonicalizeOpaquePathname(std::string_view value) { return encode(value, EncodeSet::kC0); }
std::string CanonicalizeSearch(std::string_view value) { return encode(value, EncodeSet::kSpecialQuery); }
std::string CanonicalizeHash(std::string_view value) { return encode(value, EncodeSet::kFragment); }

}  // namespace ferni::lib::urlpattern
