/*
 * Reads integers, floats and booleans from text, writes floats back out, and quotes and unquotes
 * strings. Integer parsing runs through one unsigned digit loop, parseUintCore, to which ParseInt
 * adds the sign and the signed limits. Failed number and boolean parses leave through numError,
 * which puts the input into the message with Quote, so the parsing half depends on the quoting
 * half. Formatting mostly takes digits from std::to_chars into a Digits record, which appendE or
 * appendF then lays out.
 */
#include "lib/base/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/base/utf8.h"

namespace ferni::lib {

const Error& ErrSyntax() {
  static const Error kError{"invalid syntax"};
  return kError;
}
const Error& ErrRange() {
  static const Error kError{"value out of range"};
  return kError;
}

namespace {

// Passing reason as the last argument keeps it reachable under the new message, so callers can ask
// Is(err, ErrRange()). The text is finished before payload is moved, because it reads
// payload.func.
Error numError(std::string_view func, std::string_view num, const Error& reason) {
  NumError payload;
  payload.func = std::string(func);
  payload.num = std::string(num);
  payload.err = reason;
  std::string text = "strconv." + payload.func + ": parsing " + Quote(num) + ": " + reason.message();
  return Error::WithPayload(std::move(text), std::move(payload), reason);
}

// The 99 lies above the largest base, 36, so callers reject non-digits and digits too large for
// the base with one comparison.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores must sit between digits (or after a base prefix).
bool underscoresOK(std::string_view s) {
  // An underscore needs '0' before it, and the character after it must set '0' again: "1__0" fails
  // at the second underscore, "1_" at the final test. A prefix counts as a digit, so "0x_1"
  // passes.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  uint64_t value = 0;
  Error err;
};

UintParse parseUintCore(std::string_view func, std::string_view s0, int base, int bits) {
  std::string_view s = s0;
  if (s.empty()) return {0, numError(func, s0, ErrSyntax())};
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading zero without a base letter means octal: "017" gives 15. For "0" itself nothing
        // is left, the loop doesn't run and the result is 0. A bare "0x" also lands here, and its
        // 'x' then fails as an octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, Error(numError(func, s0, Error("invalid base " + std::to_string(base))))};
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return {0, numError(func, s0, Error("invalid bit size " + std::to_string(bits)))};
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return {0, numError(func, s0, ErrSyntax())};
    // Tests n * base + d > max_val without forming the product, which could wrap. With 8 bits
    // max_val is 255: after "25", a 6 gives 25 > (255 - 6) / 10 = 24 and is out of range, while a
    // 5 gives 25 > 25, which is false, and yields 255.
    if (n > (max_val - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return {max_val, numError(func, s0, ErrRange())};
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !underscoresOK(s0)) return {0, numError(func, s0, ErrSyntax())};
  return {n, {}};
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  UintParse p = parseUintCore("ParseUint", s, base, bits);
  if (p.err) return p.err;
  return p.value;
}

Result<int64_t> ParseInt(std::string_view s0, int base, int bits) {
  std::string_view s = s0;
  if (s.empty()) return numError("ParseInt", s0, ErrSyntax());
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  UintParse p = parseUintCore("ParseInt", s, base, bits);
  if (bits == 0) bits = 64;
  if (p.err) {
    // report the whole input, not the unsigned part
    const NumError* ne = p.err.payload<NumError>();
    Error reason = ne ? ne->err : ErrSyntax();
    // Range errors fall through to the common exit below; others leave here with their own reason.
    // That also keeps the next shift defined, because a width outside 0..64 has already returned.
    if (!Is(p.err, ErrRange())) return numError("ParseInt", s0, reason);
  }
  // With 8 bits cutoff is 128: "128" is refused, but "-128" is accepted, since a negative
  // magnitude may reach the cutoff itself.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (p.err || (!neg && p.value >= cutoff) || (neg && p.value > cutoff)) {
    return numError("ParseInt", s0, ErrRange());
  }
  // Negating as uint64_t avoids signed overflow for INT64_MIN, whose magnitude int64_t cannot
  // hold.
  return neg ? static_cast<int64_t>(0 - p.value) : static_cast<int64_t>(p.value);
}

Result<double> ParseFloat(std::string_view s0, int bits) {
  std::string_view s = s0;
  auto syntax = [&] { return numError("ParseFloat", s0, ErrSyntax()); };
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if ((a[i] | 0x20) != b[i]) return false;
    return true;
  };
  if (lower_eq(s, "inf") || lower_eq(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Comparing the size of s0 refuses a signed "nan": "+nan" goes on to the first-character test
  // and fails there.
  if (lower_eq(s, "nan") && s0.size() == 3) return std::numeric_limits<double>::quiet_NaN();
  if (s.empty()) return syntax();

  // Declared at function level because s may point into it until the end.
  std::string cleaned;
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (s.find('_') != std::string_view::npos) {
    if (!hex || !underscoresOK(s)) return syntax();
    for (char c : s)
      if (c != '_') cleaned.push_back(c);
    s = cleaned;
  }
  // only digits, one point, an exponent with optional sign; no leading garbage
  std::chars_format format = std::chars_format::general;
  if (hex) {
    s.remove_prefix(2);
    format = std::chars_format::hex;
    if (s.find_first_of("pP") == std::string_view::npos) return syntax();  // exponent is mandatory
  }
  // std::from_chars would itself accept a minus sign here, so the second sign of "--1" has to be
  // stopped before the call.
  if (s.empty() || !(digitValue(s[0]) < (hex ? 16 : 10) || s[0] == '.')) return syntax();

  double v = 0;
  const char* end = s.data() + s.size();
  std::from_chars_result r;
  // Reading straight into a float rounds once; going through double could round twice and land on
  // a neighbouring value.
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(s.data(), end, f, format);
    v = f;
  } else {
    r = std::from_chars(s.data(), end, v, format);
  }
  // Covers trailing text and failed matches alike: for "1e" the parse stops after the 1, and when
  // nothing matches r.ptr stays at the start.
  if (r.ptr != end) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    // tell overflow (infinity, an error) from underflow (zero, fine) by magnitude
    std::string buf(hex ? "0x" : "");
    buf.append(s);
    errno = 0;
    // std::from_chars leaves the value untouched in both cases, so the text is read again: "1e400"
    // comes back infinite and fails, "1e-400" comes back as 0 and is returned. For 32 bits "1e39"
    // is still a finite double, hence the separate limit.
    double approx = std::strtod(buf.c_str(), nullptr);
    if (std::isinf(approx) || std::fabs(approx) > (bits == 32 ? 3.4028234663852886e38 : 1.7976931348623157e308)) {
      double inf = std::numeric_limits<double>::infinity();
      (void)inf;
      return numError("ParseFloat", s0, ErrRange());
    }
    v = bits == 32 ? static_cast<double>(static_cast<float>(approx)) : approx;
  } else if (r.ec != std::errc()) {
    return syntax();
  }
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return numError("ParseBool", s, ErrSyntax());
}

// ---- float formatting ----

namespace {

// Decimal digits of a value: 0.d1d2d3... x 10^dp, no trailing zeros.
struct Digits {
  char d[800];
  // 123.456 is held as the digits 123456 with nd 6 and dp 3, and 0.001 as the digit 1 with dp -2.
  // Zero has nd 0 and dp 0.
  int nd = 0;
  int dp = 0;
};

// Fills digits from a scientific-form text "d.ddde[+-]xx".
void digitsFromScientific(std::string_view sci, Digits& out) {
  out.nd = 0;
  size_t e = sci.find('e');
  for (size_t i = 0; i < e; i++)
    if (sci[i] != '.') out.d[out.nd++] = sci[i];
  int exp = 0;
  // std::from_chars doesn't take a plus sign, so that is stepped over, while a minus is left for
  // it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Moving the point in front of the first digit raises the exponent by one: 1.23456e+02 becomes
  // 0.123456 x 10^3.
  out.dp = exp + 1;
  while (out.nd > 0 && out.d[out.nd - 1] == '0') out.nd--;
  if (out.nd == 0) out.dp = 0;
}

// Shortest digits that read back as v (at the given precision), or v rounded
// to `sig` significant digits when sig > 0.
void toDigits(double v, int bits, int sig, Digits& out) {
  char buf[800];
  std::to_chars_result r;
  // Scientific form has one digit before the point, so sig digits need a precision of sig - 1. The
  // cast to float matters for the shortest form: 0.1f gives the single digit 1, not the longer
  // digits of its double value.
  if (sig > 0) {
    r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific, sig - 1)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  } else {
    r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  digitsFromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out);
}

void appendE(std::string& out, const Digits& d, int prec, char e) {
  out.push_back(d.nd == 0 ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) out.push_back(i < d.nd ? d.d[i] : '0');
  }
  out.push_back(e);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

// The point may lie outside the digits on either side: one digit with dp 22 is followed by 21
// zeros, and the digit 1 with dp -2 makes j run -2, -1, 0, giving "0.001" for prec 3.
void appendF(std::string& out, const Digits& d, int prec) {
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; i++) out.push_back(i < d.nd ? d.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also catches -0.0, which a test for v < 0 would miss; with 'f' it prints as "-0".
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  Digits d;
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E':
      toDigits(v, bits, shortest ? 0 : prec + 1, d);
      appendE(out, d, shortest ? std::max(d.nd - 1, 0) : prec, fmt);
      return;
    case 'f':
    case 'F':
      if (shortest) {
        toDigits(v, bits, 0, d);
        appendF(out, d, std::max(d.nd - d.dp, 0));
      } else {
        // std::to_chars rounds from the exact binary value, so 2.5 without decimals gives "2". The
        // largest double has 309 digits before the point, which leaves room here for 490 decimals.
        char buf[800];
        auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed, prec)
                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
        out.append(buf, r.ptr);
      }
      return;
    case 'g':
    case 'G': {
      int p = prec;
      if (shortest) {
        toDigits(v, bits, 0, d);
        p = d.nd;
      } else {
        // toDigits takes 0 as a request for the shortest digits, so precision 0 has to become 1.
        if (p == 0) p = 1;
        toDigits(v, bits, p, d);
      }
      int eprec = p;
      if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
      // Shortest output changes to exponent form from 1e6 up, however many digits it has: 100000
      // stays plain, 1e6 becomes "1e+06".
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (d.nd == 0) exp = 0;
      if (exp < -4 || exp >= eprec) {
        if (p > d.nd) p = d.nd;
        appendE(out, d, std::max(p - 1, 0), fmt == 'g' ? 'e' : 'E');
        return;
      }
      // Drops padding zeros after the point: 1.5 at precision 6 has p 6 above dp 1, so p becomes 2
      // and one decimal is written.
      if (p > d.dp) p = d.nd;
      appendF(out, d, std::max(p - d.dp, 0));
      return;
    }
    default:
      out.push_back('%');
      out.push_back(fmt);
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits);
  return out;
}

void AppendJSONFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    // The 32-bit limits are compared as floats because 1e-6f widened to double is about
    // 9.99999997e-7, which would fall below 1e-6 and take exponent form.
    if ((bits == 64 && (a < 1e-6 || a >= 1e21)) || (bits == 32 && (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)))
      fmt = 'e';
  }
  size_t start = out.size();
  AppendFloat(out, v, fmt, -1, bits);
  if (fmt == 'e') {
    // e-07 -> e-7
    size_t n = out.size() - start;
    // Counting from start keeps text already in out from matching. Positive exponents begin at 21
    // here, so they have no leading zero to drop.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
      out.erase(out.size() - 2, 1);
    }
  }
}

// ---- quoting ----

namespace {

const char kHex[] = "0123456789abcdef";

void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kHex[(r >> 4) & 0xf]);
    out.push_back(kHex[r & 0xf]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 0xf]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 0xf]);
  }
}

void appendQuoteWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscapedRune(out, c, quote, ascii_only);
      i++;
      continue;
    }
    DecodedRune dr = DecodeRune(s.substr(i));
    // An undecodable byte is escaped alone and decoding restarts at the next byte, so Unquote can
    // restore the input.
    if (dr.invalid) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      i++;
      continue;
    }
    appendEscapedRune(out, dr.rune, quote, ascii_only);
    i += dr.size;
  }
  out.push_back(quote);
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) { appendQuoteWith(out, s, '"', false); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  appendQuoteWith(out, s, '"', true);
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  // A lone quote is both first and last character, so without the length test it would pass as a
  // matching pair.
  if (s.size() < 2) return ErrSyntax();
  char quote = s.front();
  if (quote != s.back()) return ErrSyntax();
  std::string_view body = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return ErrSyntax();
    std::string out;
    for (char c : body)
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (quote != '"' && quote != '\'') return ErrSyntax();
  std::string out;
  size_t i = 0;
  int runes = 0;
  auto hexval = [&](size_t n, uint32_t& v) {
    if (i + n > body.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; k++) {
      int d = digitValue(body[i + k]);
      if (d >= 16) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += n;
    return true;
  };
  while (i < body.size()) {
    char c = body[i];
    if (c == quote || c == '\n') return ErrSyntax();
    runes++;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) >= 0x80) {
        DecodedRune dr = DecodeRune(body.substr(i));
        if (dr.invalid && quote == '\'') return ErrSyntax();
        out.append(body.substr(i, dr.size));
        i += dr.size;
      } else {
        out.push_back(c);
        i++;
      }
      continue;
    }
    if (++i >= body.size()) return ErrSyntax();
    char e = body[i++];
    uint32_t v = 0;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'':
      case '"':
        if (e != quote) return ErrSyntax();
        out.push_back(e);
        break;
      case 'x':
        if (!hexval(2, v)) return ErrSyntax();
        // In single quotes the number is a rune, so '\xff' gives the two UTF-8 bytes of U+00FF; in
        // double quotes it is one raw byte.
        if (quote == '\'') AppendRune(out, v);
        else out.push_back(static_cast<char>(v));
        break;
      case 'u':
      case 'U':
        if (!hexval(e == 'u' ? 4 : 8, v) || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return ErrSyntax();
        AppendRune(out, v);
        break;
      default:
        if (e >= '0' && e <= '7') {
          v = static_cast<uint32_t>(e - '0');
          // Octal escapes take exactly three digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, 'A'. Three
          // digits can reach 511, hence the limit of 255 below.
          for (int k = 0; k < 2; k++) {
            if (i >= body.size() || body[i] < '0' || body[i] > '7') return ErrSyntax();
            v = v * 8 + static_cast<uint32_t>(body[i++] - '0');
          }
          if (v > 255) return ErrSyntax();
          out.push_back(static_cast<char>(v));
          break;
        }
        return ErrSyntax();
    }
  }
  // Refuses both '' and 'ab'.
  if (quote == '\'' && runes != 1) return ErrSyntax();
  return out;
}

}  // namespace ferni::lib
