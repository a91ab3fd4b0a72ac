/*
 * Renders values in the style of printf and appends the text to a caller's string. FormatInto
 * walks the format string, turns each directive into a FmtSpec and passes it with the next
 * argument to the format function that the argument carries. The Format functions each render one
 * kind of value: they pick a form by verb, build sign, prefix and digits, and usually leave the
 * width to FmtPad. Mistakes in a format do not stop the work; they appear in the output as text
 * starting with "%!".
 */
#include "lib/base/format.h"

#include <cxxabi.h>

#include <cstdlib>

#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace ferni::lib {

namespace {

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

void appendPadding(std::string& out, size_t n, char c) { out.append(n, c); }

std::string verbText(const FmtSpec& spec) {
  std::string v = "%!";
  v.push_back(spec.verb);
  return v;
}

}  // namespace

// Width counts runes, not bytes, so a two-byte letter takes one column. Text that is already wide
// enough is never cut. The minus flag pads on the right with spaces and overrides the zero flag.
void FmtPad(std::string& out, std::string_view s, const FmtSpec& spec) {
  if (spec.width <= 0) {
    out.append(s);
    return;
  }
  size_t runes = RuneCount(s);
  size_t width = static_cast<size_t>(spec.width);
  if (runes >= width) {
    out.append(s);
    return;
  }
  size_t pad = width - runes;
  if (spec.minus) {
    out.append(s);
    appendPadding(out, pad, ' ');
  } else {
    appendPadding(out, pad, spec.zero ? '0' : ' ');
    out.append(s);
  }
}

// Writes the verb, type and value in a form such as "%!d(string=hi)", so that the mistake shows
// and the value is not lost.
void FmtBadVerb(std::string& out, const FmtSpec& spec, std::string_view type_name, std::string_view value) {
  out += verbText(spec);
  out.push_back('(');
  out.append(type_name);
  out.push_back('=');
  out.append(value);
  out.push_back(')');
}

namespace {

// With the sharp flag alone a single prefix leads the digits; with the space flag too, each byte
// gets its own. For "hi" these give "0x6869" and "0x68 0x69". The text is built in full first
// because the width applies to the whole.
void appendHexBytes(std::string& out, std::string_view s, const FmtSpec& spec) {
  const char* digits = spec.verb == 'X' ? kUpperHex : kLowerHex;
  std::string tmp;
  tmp.reserve(s.size() * 2 + 2);
  for (size_t i = 0; i < s.size(); i++) {
    if (spec.space && i > 0) tmp.push_back(' ');
    if (spec.sharp && (spec.space || i == 0)) {
      tmp.push_back('0');
      tmp.push_back(spec.verb == 'X' ? 'X' : 'x');
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    tmp.push_back(digits[c >> 4]);
    tmp.push_back(digits[c & 0xf]);
  }
  FmtPad(out, tmp, spec);
}

// Truncates s to spec.precision runes.
std::string_view truncateRunes(std::string_view s, int precision) {
  // A negative precision means that none was given, so nothing is cut.
  if (precision < 0) return s;
  size_t i = 0;
  for (int n = 0; n < precision && i < s.size(); n++) {
    // ASCII bytes skip the decoder; other runes advance by their decoded size, so the cut never
    // splits a valid rune.
    size_t step = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
    i += step;
  }
  return s.substr(0, i);
}

// Tells whether s can stand between backquotes, where nothing can be escaped. A backquote would
// end the text, and control characters other than tab, invalid encoding and the byte order mark
// would be unreadable or invisible.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '`' || c == 0x7f || (c < ' ' && c != '\t')) return false;
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.invalid || d.rune == 0xFEFF) return false;
    i += d.size;
  }
  return true;
}

// Formats an integer's magnitude with sign, base, precision and padding.
void formatInteger(std::string& out, uint64_t mag, bool neg, const FmtSpec& spec) {
  int base = 10;
  const char* digits = kLowerHex;
  switch (spec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; digits = kUpperHex; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  // The longest digit string is 64 binary digits. Prefixes and precision zeros are added in
  // std::string objects, so they need no room here. Digits are produced from the lowest up, hence
  // the filling from the end.
  char buf[80];
  int i = sizeof buf;
  // The loop below yields no digit for zero.
  if (mag == 0) buf[--i] = '0';
  while (mag > 0) {
    buf[--i] = digits[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
  }
  std::string_view body(buf + i, sizeof buf - static_cast<size_t>(i));
  std::string num;
  // precision: minimum digits; precision 0 with value 0 prints nothing
  if (spec.precision == 0 && body == "0") body = {};
  if (spec.precision > 0 && static_cast<int>(body.size()) < spec.precision)
    num.append(static_cast<size_t>(spec.precision) - body.size(), '0');
  num.append(body);
  std::string prefix;
  if (neg) prefix = "-";
  else if (spec.plus) prefix = "+";
  else if (spec.space) prefix = " ";
  // For octal the prefix is a leading zero, left out if precision has already put one there: 8
  // prints as "010" both with "%#o" and with "%#.3o".
  if (spec.sharp) {
    if (base == 16) prefix += spec.verb == 'X' ? "0X" : "0x";
    else if (base == 8 && (num.empty() || num[0] != '0')) prefix += "0";
    else if (base == 2) prefix += "0b";
  }
  if (spec.verb == 'O') prefix += "0o";
  // Zeros go between the prefix and the digits: -42 with "%06d" has a total of 3, so three zeros
  // are inserted and give "-00042". An explicit precision turns this off and the width is filled
  // with spaces.
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    size_t total = prefix.size() + num.size();
    if (total < static_cast<size_t>(spec.width)) num.insert(0, static_cast<size_t>(spec.width) - total, '0');
    out += prefix;
    out += num;
    return;
  }
  FmtSpec plain = spec;
  // FmtPad would put zeros in front of the sign or prefix, so the flag is cleared.
  plain.zero = false;
  FmtPad(out, prefix + num, plain);
}

void formatRune(std::string& out, uint64_t v, const FmtSpec& spec) {
  // Values above the last code point become the error rune before the narrowing cast could turn
  // them into another character.
  char32_t r = v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v);
  std::string tmp;
  switch (spec.verb) {
    case 'c':
      AppendRune(tmp, r);
      break;
    case 'q': {
      std::string enc;
      AppendRune(enc, r);
      // Quote escapes for double quotes, but here the delimiters are single ones. So the two quote
      // characters are handled by hand, and for other runes only the outer quotes are swapped.
      if (r == '\'') tmp = "'\\''";
      else if (r == '"') tmp = "'\"'";
      else {
        std::string q = Quote(enc);
        tmp = "'" + q.substr(1, q.size() - 2) + "'";
      }
      break;
    }
    case 'U': {
      char buf[16];
      // At least four hex digits are printed, more if needed: U+0041, U+1F600.
      snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
      tmp = buf;
      if (spec.sharp && IsPrintRune(r)) {
        tmp += " '";
        AppendRune(tmp, r);
        tmp += "'";
      }
      break;
    }
  }
  FmtPad(out, tmp, spec);
}

}  // namespace

// Precision limits the runes taken from s before quoting or hex encoding, not the length of the
// result: "%.2q" of abc gives "ab" in quotes. An unsupported verb shows the whole string.
void FormatString(std::string& out, std::string_view s, const FmtSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w':
      FmtPad(out, truncateRunes(s, spec.precision), spec);
      return;
    case 'q': {
      s = truncateRunes(s, spec.precision);
      if (spec.sharp && canBackquote(s)) {
        FmtPad(out, "`" + std::string(s) + "`", spec);
      } else {
        FmtPad(out, spec.plus ? QuoteToASCII(s) : Quote(s), spec);
      }
      return;
    }
    case 'x':
    case 'X':
      appendHexBytes(out, truncateRunes(s, spec.precision), spec);
      return;
    default:
      FmtBadVerb(out, spec, "string", s);
  }
}

void FormatInt(std::string& out, int64_t v, const FmtSpec& spec, std::string_view type_name) {
  // Negating as unsigned keeps the smallest int64_t defined: its magnitude, 2^63, does not fit in
  // int64_t but does in uint64_t.
  uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (spec.verb) {
    case 'd':
    case 'v':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
      formatInteger(out, mag, v < 0, spec);
      return;
    case 'c':
    case 'q':
    case 'U':
      // A negative number is no code point, so it prints as the replacement character instead of
      // by its magnitude.
      formatRune(out, v < 0 ? 0xFFFD : mag, spec);
      return;
    default:
      FmtBadVerb(out, spec, type_name, std::to_string(v));
  }
}

void FormatUint(std::string& out, uint64_t v, const FmtSpec& spec, std::string_view type_name) {
  switch (spec.verb) {
    case 'd':
    case 'v':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
      formatInteger(out, v, false, spec);
      return;
    case 'c':
    case 'q':
    case 'U':
      formatRune(out, v, spec);
      return;
    default:
      FmtBadVerb(out, spec, type_name, std::to_string(v));
  }
}

// The verb v is treated as g. For e and f a missing precision becomes 6, while for g the negative
// value goes on to FormatFloat. The sign is split from the digits so that padding can go between
// them.
void FormatFloatVerb(std::string& out, double v, int bits, const FmtSpec& spec, std::string_view type_name) {
  char verb = spec.verb;
  int prec = spec.precision;
  switch (verb) {
    case 'v':
      verb = 'g';
      break;
    case 'g':
    case 'G':
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      if (prec < 0) prec = 6;
      break;
    default:
      FmtBadVerb(out, spec, type_name, FormatFloat(v, 'g', -1, bits));
      return;
  }
  std::string num = FormatFloat(v, verb, prec, bits);
  std::string sign;
  std::string_view body = num;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body.substr(0, 1);
    body.remove_prefix(1);
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  // Inf and NaN are known by their first letter and padded with spaces, since zeros before a word
  // make no number.
  bool special = !body.empty() && (body[0] == 'I' || body[0] == 'N');
  if (special) {
    if (body[0] == 'N' && !spec.plus && !spec.space) sign.clear();
    FmtSpec plain = spec;
    plain.zero = false;
    FmtPad(out, sign + std::string(body), plain);
    return;
  }
  // Unlike for integers, a precision does not turn zero padding off: -1.5 with "%08.1f" gives
  // "-00001.5".
  if (spec.zero && !spec.minus && spec.width > 0) {
    size_t total = sign.size() + body.size();
    out += sign;
    if (total < static_cast<size_t>(spec.width)) out.append(static_cast<size_t>(spec.width) - total, '0');
    out.append(body);
    return;
  }
  FmtSpec plain = spec;
  plain.zero = false;
  FmtPad(out, sign + std::string(body), plain);
}

void FormatBool(std::string& out, bool v, const FmtSpec& spec) {
  if (spec.verb == 't' || spec.verb == 'v') {
    FmtPad(out, v ? "true" : "false", spec);
    return;
  }
  FmtBadVerb(out, spec, "bool", v ? "true" : "false");
}

// The text verbs treat the bytes as a string. With v and d they become a bracketed list of
// decimals, where width and flags apply to each element and not to the list: bytes 1 and 2 with
// "%3d" give "[  1   2]".
void FormatBytes(std::string& out, std::span<const uint8_t> v, const FmtSpec& spec) {
  std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
  switch (spec.verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatString(out, s, spec);
      return;
    case 'v':
    case 'd': {
      out.push_back('[');
      FmtSpec num = spec;
      num.verb = 'd';
      for (size_t i = 0; i < v.size(); i++) {
        if (i > 0) out.push_back(' ');
        formatInteger(out, v[i], false, num);
      }
      out.push_back(']');
      return;
    }
    default:
      FmtBadVerb(out, spec, "[]uint8", s);
  }
}

// A null pointer prints as "<nil>" with v but as "0x0" with plain p, because only v tests for null
// before the shared hex branch.
void FormatPointer(std::string& out, const void* p, const FmtSpec& spec, std::string_view type_name) {
  auto addr = reinterpret_cast<uintptr_t>(p);
  switch (spec.verb) {
    case 'v':
      if (!p) {
        FmtPad(out, "<nil>", spec);
        return;
      }
      [[fallthrough]];
    case 'p': {
      FmtSpec hex = spec;
      hex.verb = 'x';
      // The flag works in reverse here: the 0x prefix is the default and sharp removes it.
      hex.sharp = !spec.sharp;
      formatInteger(out, addr, false, hex);
      return;
    }
    case 'x':
    case 'X':
    case 'd':
      formatInteger(out, addr, false, spec);
      return;
    default: {
      std::string hex;
      FmtSpec h;
      h.verb = 'x';
      h.sharp = true;
      formatInteger(hex, addr, false, h);
      FmtBadVerb(out, spec, type_name, hex);
    }
  }
}

// An unset Error prints as "<nil>" for the plain text verbs. A set one is formatted as its message
// string, so quoting, hex, width and precision work as for strings.
void FormatErrorValue(std::string& out, const Error& e, const FmtSpec& spec) {
  if (!e) {
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'w') FmtPad(out, "<nil>", spec);
    else FmtBadVerb(out, spec, "<nil>", "");
    return;
  }
  FmtSpec s = spec;
  if (s.verb == 'w') s.verb = 'v';
  FormatString(out, e.message(), s);
}

std::string DemangledTypeName(const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  // If demangling fails, the raw name is still usable. On success the buffer comes from malloc, so
  // it is copied and then released with free.
  if (status != 0 || !name) return ti.name();
  std::string out(name);
  std::free(name);
  return out;
}

// Reads each directive in the fixed order flags, width, precision, verb. Arguments are used
// strictly in sequence. If wrapped is not null, it receives the errors passed to %w; if there are
// none, its old value stays.
void FormatInto(std::string& out, std::string_view format, std::span<const FmtArg> args, Error* wrapped) {
  size_t argi = 0;
  std::vector<Error> causes;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // A new spec for each directive keeps flags from leaking into the next one.
    FmtSpec spec;
    // flags
    for (; i < n; i++) {
      char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    // width
    if (i < n && format[i] >= '0' && format[i] <= '9') {
      // Leading zeros were already taken as flags, so "%08d" has the zero flag and width 8.
      // Reading stops once the value reaches 100000, which keeps it below a million and the int
      // from overflowing.
      int w = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9' && w < 100000) w = w * 10 + (format[i++] - '0');
      spec.width = w;
    }
    // precision
    if (i < n && format[i] == '.') {
      i++;
      // A dot without digits means precision 0, which differs from no dot at all.
      int p = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9' && p < 100000) p = p * 10 + (format[i++] - '0');
      spec.precision = p;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == 'v') {
      // with %v the flags select the form, not the sign
      spec.plusV = spec.plus;
      spec.sharpV = spec.sharp;
      spec.plus = spec.sharp = false;
    }
    // A literal percent sign uses up no argument.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += verbText(spec);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argi++];
    if (spec.verb == 'T') {
      FmtPad(out, arg.type_name(), spec);
      continue;
    }
    if (spec.verb == 'w') {
      // With %w, an argument that is not an error is reported as a bad verb; its value is rendered
      // separately with a default spec, so the directive's flags do not affect it.
      if (!arg.error) {
        std::string value;
        FmtSpec v;
        arg.format(value, arg.ptr, v);
        FmtBadVerb(out, spec, arg.type_name(), value);
        continue;
      }
      // An unset error has nothing to wrap, so it is not collected.
      if (wrapped && *arg.error) causes.push_back(*arg.error);
    }
    arg.format(out, arg.ptr, spec);
  }
  // Unused arguments are listed at the end with type and value, separated by commas, so that a
  // surplus does not go unnoticed.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].type_name();
      out.push_back('=');
      FmtSpec v;
      args[k].format(out, args[k].ptr, v);
    }
    out.push_back(')');
  }
  // A single cause is stored directly rather than inside a join; several are joined in argument
  // order.
  if (wrapped && !causes.empty()) *wrapped = causes.size() == 1 ? causes[0] : Error::Join(std::move(causes));
}

}  // namespace ferni::lib
