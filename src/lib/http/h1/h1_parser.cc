#include "lib/http/h1/h1_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/strings.h"
#include "lib/http/control_bytes.h"

namespace ferni::lib::http {

namespace {

constexpr int kMaxLeadingEmptyLines = 8;

bool isCTL(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal Content-Length: digits only, fits a signed 64-bit integer.
bool parseLength(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(v);
  return true;
}

H1Error bad(std::string_view why) { return H1Error{400, why}; }

// The first byte from p on that is below 0x20 (tab included) or 0x7f; end
// when none. Sixteen (or eight) bytes at a time while none can be.
const char* firstControl(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // x <= 0x1f (unsigned) exactly when min(x, 0x1f) == x.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, below), x), _mm_cmpeq_epi8(x, del));
    if (const int m = _mm_movemask_epi8(hit); m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  for (; end - p >= 8; p += 8)
    if (detail::WordMayHoldControl(p)) break;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return p;
  }
  return end;
}

// The line feeds among the n (at most 16) bytes at p, one bit each, lowest
// first: a head's lines are short, and a search call per line costs more
// than going over the bits. A short last block is read as the 16 bytes that
// end it, when the head holds that many (from `begin` on).
inline unsigned lineFeeds(const char* begin, const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (p + n - begin >= 16) {
    const char* from = p + n - 16;
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), _mm_set1_epi8('\n'))));
    return m >> (16 - n);
  }
#endif
  unsigned m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<unsigned>(p[i] == '\n') << i;
  return m;
}

#if defined(__SSE2__)
// A name of letters, digits and hyphens ending at a colon within the 16
// bytes at p (all readable), as most names are: its length, and whether it
// is canonical (a capital first and after each hyphen, small letters
// elsewhere). Zero for any other name, which the byte loop then takes.
inline std::size_t plainName(const char* p, bool& canonical) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(':'))));
  if (colons == 0) return 0;
  const unsigned n = static_cast<unsigned>(__builtin_ctz(colons));
  const unsigned before = (1u << n) - 1;
  // Letters fold to small ones with 0x20 set; bytes from 0x80 on compare
  // as negative and are no letter or digit.
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
  const unsigned letters = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)))));
  const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)))));
  const unsigned hyphens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('-'))));
  if (n == 0 || ((letters | digits | hyphens) & before) != before) return 0;
  const unsigned capitals = letters & ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, folded)));
  canonical = ((capitals ^ ((hyphens << 1) | 1u)) & letters & before) == 0;
  return n;
}
#endif

// The close and keep-alive options of a Connection field.
void noteConnectionOptions(std::string_view value, bool& close, bool& keep_alive) {
  close = close || ListHasToken(value, "close");
  keep_alive = keep_alive || ListHasToken(value, "keep-alive");
}

}  // namespace

H1Error H1HeadScanner::tooLarge() const {
  return kind_ == Kind::kRequest ? H1Error{431, "request header too large"}
                                 : H1Error{502, "response header too large"};
}

H1HeadScanner::State H1HeadScanner::Scan(std::string_view buf, const H1Limits& limits) {
  if (error_) return State::kError;
  if (head_size_) return State::kComplete;
  for (std::size_t pos = scanned_; pos < buf.size();) {
    const std::size_t block = std::min<std::size_t>(16, buf.size() - pos);
    for (unsigned lfs = lineFeeds(buf.data(), buf.data() + pos, block); lfs != 0; lfs &= lfs - 1) {
      const std::size_t nl = pos + static_cast<std::size_t>(__builtin_ctz(lfs));
      if (nl == 0 || buf[nl - 1] != '\r') {
        error_ = kind_ == Kind::kRequest ? bad("bare LF in request head") : H1Error{502, "bare LF in response head"};
        return State::kError;
      }
      if (nl + 1 > limits.max_header_bytes) {
        error_ = tooLarge();
        return State::kError;
      }
      const bool empty_line = nl == line_start_ + 1;
      scanned_ = nl + 1;
      line_start_ = nl + 1;
      if (!empty_line) {
        seen_line_ = true;
        continue;
      }
      if (seen_line_) {
        head_size_ = nl + 1;
        return State::kComplete;
      }
      // Empty lines before the request line are tolerated, a few of them.
      if (++leading_ > kMaxLeadingEmptyLines) {
        error_ = kind_ == Kind::kRequest ? bad("too many empty lines before request")
                                         : H1Error{502, "too many empty lines before response"};
        return State::kError;
      }
    }
    pos += block;
  }
  scanned_ = buf.size();
  if (buf.size() > limits.max_header_bytes) {
    error_ = tooLarge();
    return State::kError;
  }
  return State::kIncomplete;
}

namespace {

// A request's Host fields, taken out of the header as it is parsed (the
// request carries its host on its own).
struct HostFields {
  int count = 0;
  std::string_view value;
};

// One field of a valid name (canonical: already in canonical form), with
// its value as sent (value_checked: known to hold no control byte): Host
// goes aside, the rest into h.
inline H1Error takeField(std::string_view name, std::string_view value, bool canonical, bool value_checked,
                         const H1Limits& limits, Header& h, HostFields* hosts, std::size_t& count) {
  if (!value_checked && !ValidHeaderFieldValue(value)) return bad("invalid header value");
  if (++count > limits.max_header_count) return H1Error{431, "too many header fields"};
  if (hosts && name.size() == 4 && EqualFoldASCII(name, "host")) {
    ++hosts->count;
    hosts->value = value;
  } else if (canonical) {
    h.AppendCheckedCanonical(name, value);
  } else {
    h.AppendChecked(name, value);
  }
  return {};
}

// Any field line, each check on its own; it has the last word on which
// error a bad line gets.
H1Error parseFieldLinesGeneral(std::string_view lines, const H1Limits& limits, Header& h, HostFields* hosts,
                               std::size_t count) {
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    if (end == std::string_view::npos) return bad("malformed header line");
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 2);
    if (line.empty()) return bad("malformed header line");
    if (line[0] == ' ' || line[0] == '\t') return bad("obsolete line folding");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed header line");
    std::string_view name = line.substr(0, colon);
    if (!ValidHeaderFieldName(name)) return bad("invalid header name");
    if (H1Error err = takeField(name, trimOWS(line.substr(colon + 1)), false, false, limits, h, hosts, count))
      return err;
  }
  return {};
}

// Well-formed lines in one pass over each name (token characters up to the
// colon, noting whether the name is already canonical) and one over each
// value, up to its first control byte: CR LF ends a line whose value is then
// known good. The first line that is anything else (a tab in its value
// included) goes to the general parser, with the lines after it.
H1Error parseFieldLines(std::string_view lines, const H1Limits& limits, Header& h, HostFields* hosts) {
  using detail::kNameClasses;
  std::size_t count = 0;
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while (p < end) {
    const char* q = p;
    bool canonical = true;
#if defined(__SSE2__)
    const std::size_t plain = end - p >= 16 ? plainName(p, canonical) : 0;
    q += plain;
    if (plain == 0)
#endif
    {
      uint8_t wrong = detail::kLower;
      for (; q < end; ++q) {
        const uint8_t k = kNameClasses[static_cast<unsigned char>(*q)];
        if (k == detail::kNotToken) break;
        canonical &= detail::StaysCanonical(k, wrong);
      }
    }
    const char* cr = q < end && *q == ':' && q != p ? firstControl(q + 1, end) : end;
    if (end - cr < 2 || cr[0] != '\r' || cr[1] != '\n')
      return parseFieldLinesGeneral(std::string_view(p, static_cast<std::size_t>(end - p)), limits, h, hosts, count);
    const std::string_view name(p, static_cast<std::size_t>(q - p));
    const std::string_view value = trimOWS(std::string_view(q + 1, static_cast<std::size_t>(cr - q - 1)));
    p = cr + 2;
    if (H1Error err = takeField(name, value, canonical, /*value_checked=*/true, limits, h, hosts, count)) return err;
  }
  return {};
}

}  // namespace

H1Error ParseFieldLines(std::string_view lines, const H1Limits& limits, Header& h) {
  return parseFieldLines(lines, limits, h, nullptr);
}

H1Error ParseRequestHead(std::string_view head, const H1Limits& limits, Request& req, H1Framing& framing) {
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  const std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return bad("malformed request line");
  std::string_view line = head.substr(0, line_end);
  std::string_view fields = head.substr(line_end + 2);
  if (fields.ends_with("\r\n")) fields.remove_suffix(2);  // the final empty line

  // method SP request-target SP HTTP-version
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return bad("malformed request line");
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad("malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!ValidHeaderFieldName(method)) return bad("invalid method");
  if (target.empty()) return bad("missing request target");
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return bad("invalid request target");
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return bad("malformed HTTP version");
  const int major = version[5] - '0', minor = version[7] - '0';
  if (major == 2 && minor == 0 && method == "PRI" && target == "*") {
    framing.h2_preface = true;
    return {};
  }
  if (major != 1) return H1Error{505, "unsupported HTTP version"};

  // A connection's requests mostly repeat the method and version of the
  // one before, whose text the reused request still holds.
  if (req.method != method) req.method.assign(method);
  req.request_uri.assign(target);
  req.proto_major = 1;
  req.proto_minor = minor;
  if (req.proto != version) req.proto.assign(version);

  HostFields hosts;
  if (H1Error err = parseFieldLines(fields, limits, req.header, &hosts)) return err;

  // Framing and connection fields, looked at once each.
  int lengths = 0, codings = 0;
  std::string_view coding;
  int64_t length = 0;
  bool conn_close = false, conn_keep_alive = false;
  for (const Header::Field& f : req.header.Fields()) {
    const std::string_view n = f.name;
    if (n == "Content-Length") {
      int64_t v = 0;
      if (!parseLength(f.value, v)) return bad("invalid Content-Length");
      if (lengths++ && v != length) return bad("conflicting Content-Length");
      length = v;
    } else if (n == "Transfer-Encoding") {
      ++codings;
      coding = f.value;
    } else if (n == "Connection") {
      noteConnectionOptions(f.value, conn_close, conn_keep_alive);
    } else if (n == "Expect") {
      if (minor >= 1) {
        if (!EqualFoldASCII(trimOWS(f.value), "100-continue")) return H1Error{417, "unsupported expectation"};
        framing.expect_continue = true;
      }
    }
  }
  if (hosts.count > 1) return bad("too many Host headers");
  if (hosts.count == 0 && minor >= 1) return bad("missing required Host header");

  if (codings) {
    if (minor == 0) return bad("Transfer-Encoding in HTTP/1.0 request");
    if (lengths) return bad("both Transfer-Encoding and Content-Length");
    if (codings > 1) return bad("repeated Transfer-Encoding");
    auto items = SplitList(coding);
    if (items.size() == 1 && EqualFoldASCII(items[0], "chunked")) {
      framing.chunked = true;
    } else if (items.size() == 1 && ValidHeaderFieldName(items[0]) && !EqualFoldASCII(items[0], "identity")) {
      return H1Error{501, "unsupported transfer encoding"};
    } else {
      return bad("invalid Transfer-Encoding");
    }
  }
  framing.content_length = framing.chunked ? -1 : length;

  if (method == "CONNECT" && !target.starts_with("/")) {
    // authority-form: "host:port"
    if (target.find('/') != std::string_view::npos) return bad("invalid CONNECT target");
    req.url = URL();
    req.url.host.assign(target);
  } else if (target == "*") {
    if (method != "OPTIONS") return bad("invalid request target");
    req.url = URL();
    req.url.path = "*";
  } else {
    if (ParseRequestURIInto(target, req.url)) return bad("malformed request target");
  }
  if (req.url.host.empty()) {
    req.host.assign(hosts.value);
  } else {
    req.host.assign(req.url.host);
  }

  framing.keep_alive = minor >= 1 ? !conn_close : (conn_keep_alive && !conn_close);
  req.close = !framing.keep_alive;
  req.content_length = framing.content_length;
  req.transfer_encoding.clear();
  if (framing.chunked) req.transfer_encoding.emplace_back("chunked");
  return {};
}

namespace {

H1Error badResponse(std::string_view why) { return H1Error{502, why}; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

H1Error ParseResponseHead(std::string_view head, const H1Limits& limits, std::string_view method,
                          H1ResponseHead& out, H1ResponseFraming& framing) {
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  const std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return badResponse("malformed HTTP response");
  std::string_view line = head.substr(0, line_end);
  std::string_view fields = head.substr(line_end + 2);
  if (fields.ends_with("\r\n")) fields.remove_suffix(2);

  // HTTP-version SP 3DIGIT [SP reason-phrase]
  if (line.size() < 9 || !line.starts_with("HTTP/") || line[6] != '.' || !isDigit(line[5]) || !isDigit(line[7]) ||
      line[8] != ' ')
    return badResponse("malformed HTTP response");
  if (line[5] != '1') return badResponse("unsupported HTTP version in response");
  if (line.size() < 12) return badResponse("malformed HTTP status code");
  std::string_view code = line.substr(9, 3);
  if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]) || code[0] == '0')
    return badResponse("malformed HTTP status code");
  if (line.size() > 12 && line[12] != ' ') return badResponse("malformed HTTP status code");
  std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
  for (unsigned char c : reason)
    if (isCTL(c)) return badResponse("malformed HTTP response reason phrase");
  out.status_code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.proto_minor = line[7] - '0';
  out.status.assign(code);
  if (!reason.empty()) {
    out.status += ' ';
    out.status.append(reason);
  }

  if (H1Error err = ParseFieldLines(fields, limits, out.header))
    return badResponse(err.status == 431 ? std::string_view("too many response header fields") : err.message);

  int lengths = 0, codings = 0;
  std::string_view coding;
  int64_t length = 0;
  bool conn_close = false, conn_keep_alive = false;
  for (const Header::Field& f : out.header.Fields()) {
    const std::string_view n = f.name;
    if (n == "Content-Length") {
      int64_t v = 0;
      if (!parseLength(trimOWS(f.value), v)) return badResponse("invalid Content-Length in response");
      if (lengths++ && v != length) return badResponse("conflicting Content-Length in response");
      length = v;
    } else if (n == "Transfer-Encoding") {
      ++codings;
      coding = f.value;
    } else if (n == "Connection") {
      noteConnectionOptions(f.value, conn_close, conn_keep_alive);
    }
  }
  framing = H1ResponseFraming();
  framing.keep_alive = out.proto_minor >= 1 ? !conn_close : (conn_keep_alive && !conn_close);
  const int status = out.status_code;
  if (method == "HEAD" || status < 200 || status == 204 || status == 304 ||
      (method == "CONNECT" && status >= 200 && status < 300)) {
    framing.no_body = true;
    framing.content_length = 0;
    out.header.Del("Transfer-Encoding");
    return {};
  }
  if (codings) {
    if (lengths) return badResponse("both Transfer-Encoding and Content-Length in response");
    auto items = SplitList(coding);
    if (codings > 1 || items.size() != 1 || !EqualFoldASCII(items[0], "chunked"))
      return badResponse("unsupported transfer encoding in response");
    framing.chunked = true;
    out.header.Del("Transfer-Encoding");
    return {};
  }
  if (lengths) {
    framing.content_length = length;
  } else {
    framing.content_length = -1;
    framing.keep_alive = false;  // the body ends with the connection
  }
  return {};
}

ChunkedDecoder::State ChunkedDecoder::fail(std::string_view why) {
  step_ = Step::kError;
  error_ = why;
  return State::kError;
}

void ChunkedDecoder::ConsumeData(uint64_t n) {
  if (step_ != Step::kData) return;
  remaining_ -= std::min(n, remaining_);
  if (remaining_ == 0) step_ = Step::kDataCR;
}

ChunkedDecoder::State ChunkedDecoder::Decode(std::string_view in, std::size_t& consumed, Header& trailer) {
  consumed = 0;
  if (step_ == Step::kData) return State::kData;
  while (consumed < in.size()) {
    const char c = in[consumed];
    switch (step_) {
      case Step::kSize: {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v >= 0) {
          if (size_digits_ == 16) return fail("chunk size too large");
          size_ = size_ << 4 | static_cast<uint64_t>(v);
          ++size_digits_;
          ++consumed;
          continue;
        }
        if (size_digits_ == 0) return fail("invalid chunk size");
        if (c == ';' || c == ' ' || c == '\t') {
          step_ = Step::kExt;
          continue;
        }
        if (c != '\r') return fail("invalid chunk size");
        step_ = Step::kSizeLF;
        ++consumed;
        continue;
      }
      case Step::kExt:
        if (c == '\r') {
          step_ = Step::kSizeLF;
        } else if (isCTL(static_cast<unsigned char>(c))) {
          return fail("invalid chunk extension");
        } else if (++ext_bytes_ > 4096) {
          return fail("chunk extension too long");
        }
        ++consumed;
        continue;
      case Step::kSizeLF:
        if (c != '\n') return fail("bare CR in chunk header");
        ++consumed;
        if (size_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("chunk size too large");
        if (size_ == 0) {
          step_ = Step::kTrailer;
          size_digits_ = 0;
          ext_bytes_ = 0;
          continue;
        }
        remaining_ = size_;
        step_ = Step::kData;
        size_ = 0;
        size_digits_ = 0;
        ext_bytes_ = 0;
        return State::kData;
      case Step::kData:
        return State::kData;
      case Step::kDataCR:
        if (c != '\r') return fail("missing CRLF after chunk data");
        step_ = Step::kDataLF;
        ++consumed;
        continue;
      case Step::kDataLF:
        if (c != '\n') return fail("missing CRLF after chunk data");
        step_ = Step::kSize;
        ++consumed;
        continue;
      case Step::kTrailer: {
        const void* p = std::memchr(in.data() + consumed, '\n', in.size() - consumed);
        const std::size_t take = p ? static_cast<const char*>(p) - (in.data() + consumed) + 1 : in.size() - consumed;
        if (trailer_buf_.size() + take > limits_.max_header_bytes) return fail("trailer section too large");
        trailer_buf_.append(in.data() + consumed, take);
        consumed += take;
        if (!p) continue;
        if (trailer_buf_.size() < 2 || trailer_buf_[trailer_buf_.size() - 2] != '\r') return fail("bare LF in trailer");
        if (trailer_buf_ == "\r\n" || trailer_buf_.ends_with("\r\n\r\n")) {
          std::string_view lines(trailer_buf_);
          lines.remove_suffix(2);
          if (H1Error err = ParseFieldLines(lines, limits_, trailer)) return fail(err.message);
          trailer_buf_.clear();
          trailer_buf_.shrink_to_fit();
          step_ = Step::kDone;
          return State::kDone;
        }
        continue;
      }
      case Step::kDone:
        return State::kDone;
      case Step::kError:
        return State::kError;
    }
  }
  if (step_ == Step::kDone) return State::kDone;
  if (step_ == Step::kError) return State::kError;
  return State::kNeedMore;
}

}  // namespace ferni::lib::http
