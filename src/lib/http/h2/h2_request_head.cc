/*
 * Checks the fields of one header block as the decoder delivers them and hands each accepted one
 * to the stream. Begin resets the state, OnField sorts a field into the pseudo or regular checks,
 * and End judges what only the whole block can show, such as a missing :path. The first bad field
 * marks the block malformed, after which the rest are ignored. Fields reach the stream before End
 * has run, so they count as a valid request only once End returns true.
 */
#include "lib/http/h2/h2_request_head.h"

#include <array>

#include "lib/http/decimal.h"
#include "lib/http/h2/h2_stream.h"
#include "lib/http/header.h"

namespace ferni::lib::http::detail {

namespace {

// Static table indexes of the names that need a look (RFC 7541 Appendix A).
constexpr int kStaticAuthority = 1, kStaticMethodGet = 2, kStaticMethodPost = 3, kStaticPathRoot = 4,
              kStaticPathIndex = 5, kStaticSchemeHttp = 6, kStaticSchemeHttps = 7, kStaticContentLength = 28,
              kStaticTransferEncoding = 57;

bool lowercaseToken(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (!IsTokenChar(c) || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

bool validValue(std::string_view v) {
  if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
  return ValidHeaderFieldValue(v);
}

bool validScheme(std::string_view v) {
  if (v.empty()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Setting bit 0x20 folds letters to lowercase. Digits and signs are tested on the raw byte,
    // since the same bit would turn 0x11 into '1'.
    const unsigned char c = static_cast<unsigned char>(v[i]) | 0x20;
    const bool alpha = c >= 'a' && c <= 'z';
    if (!alpha && (i == 0 || !((v[i] >= '0' && v[i] <= '9') || v[i] == '+' || v[i] == '-' || v[i] == '.')))
      return false;
  }
  return true;
}

// Visible ASCII and obs-text, as a request target may hold.
bool validTarget(std::string_view v) {
  if (v.empty()) return false;
  // Unsigned, so that bytes from 0x80 up compare as large values and pass; as negative chars they
  // would count as controls.
  for (const unsigned char c : v)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The bytes of an authority: unreserved, sub-delims, ":", "@", "[", "]" and
// percent-encoding.
constexpr auto kAuthorityBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const unsigned char c : std::string_view("-._~!$&'()*+,;=:@[]%")) t[c] = true;
  return t;
}();

// An empty authority passes, and "a/b" fails because '/' is not in the table. A percent sign is
// accepted without a look at what follows it.
bool validAuthority(std::string_view v) {
  for (const unsigned char c : v)
    if (!kAuthorityBytes[c]) return false;
  return true;
}

// Exact compares are enough, as a literal name has already passed lowercaseToken.
bool connectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "upgrade" ||
         name == "transfer-encoding";
}

}  // namespace

void H2RequestHead::Begin(H2Stream* s, bool trailers) {
  s_ = s;
  trailers_ = trailers;
  malformed_ = regular_seen_ = connect_ = false;
  pseudo_ = 0;
  // Trailers keep the length the head declared, so it can still be read after them.
  if (!trailers) content_length_ = -1;
}

void H2RequestHead::OnField(std::string_view name, std::string_view value, int static_name) {
  if (malformed_) return;
  uint8_t which = 0;
  if (!name.empty() && name[0] == ':') {
    which = pseudo(name, value, static_name);
  } else {
    regular(name, value, static_name);
  }
  // Only fields that passed their checks get here; without a stream they are checked and dropped.
  if (!malformed_ && s_) s_->OnField(name, value, static_name, which);
}

uint8_t H2RequestHead::pseudo(std::string_view name, std::string_view value, int static_name) {
  // Pseudo-fields must come before the regular fields, and trailers may have none.
  if (trailers_ || regular_seen_) {
    malformed_ = true;
    return 0;
  }
  uint8_t which = 0;
  bool ok = true;
  switch (static_name) {
    case kStaticAuthority:
      which = kH2Authority;
      break;
    case kStaticMethodGet:
    case kStaticMethodPost:
      which = kH2Method;
      break;
    case kStaticPathRoot:
    case kStaticPathIndex:
      which = kH2Path;
      break;
    case kStaticSchemeHttp:
    case kStaticSchemeHttps:
      which = kH2Scheme;
      break;
    default:
      // Names sent as literals carry index 0 and are compared as text. A name that matches none,
      // such as ":status", leaves which at 0 and is refused below.
      if (name == ":method") which = kH2Method;
      else if (name == ":path") which = kH2Path;
      else if (name == ":scheme") which = kH2Scheme;
      else if (name == ":authority") which = kH2Authority;
      else if (name == ":protocol") which = kH2Protocol;
      break;
  }
  switch (which) {
    case kH2Method:
      ok = !value.empty();
      for (const unsigned char c : value) ok = ok && IsTokenChar(c);
      connect_ = value == "CONNECT";
      break;
    case kH2Path:
      // Origin form, or "*" (its method is checked with the target).
      ok = validTarget(value) && (value[0] == '/' || value == "*");
      break;
    case kH2Scheme:
      ok = validScheme(value);
      break;
    case kH2Authority:
      ok = validAuthority(value);
      break;
    case kH2Protocol:
      ok = validValue(value) && !value.empty();
      break;
    default:
      ok = false;  // an unknown pseudo-field
  }
  // Each pseudo-field has its own bit, so a bit already set means a repeat: a second :method is
  // malformed even with the same value.
  if (!ok || (pseudo_ & which)) {
    malformed_ = true;
    return 0;
  }
  pseudo_ |= which;
  return which;
}

void H2RequestHead::regular(std::string_view name, std::string_view value, int static_name) {
  regular_seen_ = true;
  // A nonzero index means the name came from the static table, so only literal names need the
  // token check; values are checked either way.
  if ((static_name == 0 && !lowercaseToken(name)) || !validValue(value)) {
    malformed_ = true;
    return;
  }
  if (static_name == kStaticTransferEncoding || (static_name == 0 && connectionSpecific(name))) {
    malformed_ = true;
    return;
  }
  if (name == "te" && value != "trailers") {
    malformed_ = true;
    return;
  }
  // Repeats are accepted when they agree: 3 then 3 keeps 3, while 3 then 4 is malformed. In
  // trailers the field is passed on without being parsed.
  if ((static_name == kStaticContentLength || (static_name == 0 && name == "content-length")) && !trailers_) {
    int64_t n = -1;
    if (!ParseDecimal(value, n) || (content_length_ >= 0 && n != content_length_)) {
      malformed_ = true;
      return;
    }
    content_length_ = n;
  }
}

bool H2RequestHead::End() {
  if (malformed_) return false;
  if (trailers_) return true;
  if (!(pseudo_ & kH2Method)) return false;
  // Tested before plain CONNECT, whose rule forbids the :scheme and :path required here.
  if (pseudo_ & kH2Protocol) {
    // Extended CONNECT: a full target with the protocol to speak.
    return connect_ && (pseudo_ & (kH2Scheme | kH2Path | kH2Authority)) == (kH2Scheme | kH2Path | kH2Authority);
  }
  // Plain CONNECT names only an authority: method and authority make 1 + 8 = 9, and adding a path
  // (4) fails.
  if (connect_) return (pseudo_ & (kH2Scheme | kH2Path)) == 0 && (pseudo_ & kH2Authority);
  // :authority stays optional for other methods.
  if ((pseudo_ & (kH2Scheme | kH2Path)) != (kH2Scheme | kH2Path)) return false;
  return true;
}

}  // namespace ferni::lib::http::detail
