/*
 * Turns values into text, both for string conversions and for the source-like debug form. The
 * debug writer switches on the kind of a value, recurses through lists and maps, and relies on the
 * scalar formatters and the quoting routine for the leaves. Text is appended to a string owned by
 * the caller, and a limit is expressed as an absolute length of that string, so nested calls share
 * one budget without passing counts back.
 */
#include "lib/cel/format_value.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/base/utf8.h"
#include "lib/cel/timeutil.h"

namespace ferni::lib::cel {

// NaN, infinities and zeros are handled first so that their spelling is fixed here; the sign of
// negative zero is kept.
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double a = std::fabs(d);
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back exactly. 1e20 prints as
  // 100000000000000000000, while 1e21 prints as 1e+21. The bounds on fixed form also keep the text
  // well within buf.
  auto fmt = (a >= 1e-4 && a < 1e21) ? std::chars_format::fixed : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  return std::string(buf, r.ptr);
}

std::string FormatTimestamp(int64_t seconds, int32_t nanos) {
  Civil c = CivilFromUnix(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string s = buf;
  // Nine padded digits are written and then trimmed: 500000000 becomes ".500000000" and then ".5".
  // A nonzero value always leaves a digit to stop the loop.
  if (nanos) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  s += 'Z';
  return s;
}

std::string FormatDuration(int64_t seconds, int32_t nanos) {
  std::string s;
  // Either part may carry the sign, so 0 seconds and -1000000 nanos gives "-0.001s".
  if (seconds < 0 || nanos < 0) s += '-';
  // Negating after the cast to unsigned gives the right magnitude even for INT64_MIN, where signed
  // negation would overflow.
  s += std::to_string(seconds < 0 ? -static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds));
  if (nanos) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09d", nanos < 0 ? -nanos : nanos);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  s += 's';
  return s;
}

void AppendQuoted(std::string& out, std::string_view s, bool bytes) {
  if (bytes) out += 'b';
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // In bytes mode each byte from 0x80 up is marked invalid, so it is written as its own \x
    // escape even if it belongs to well-formed UTF-8.
    DecodedRune r = bytes && c >= 0x80 ? DecodedRune{c, 1, true} : DecodeRune(s.substr(i));
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    char buf[16];
    if (r.invalid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i += 1;
    } else if (r.rune < 0x20 || r.rune == 0x7f || (r.rune >= 0x80 && !IsPrintRune(r.rune))) {
      if (r.rune < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.rune));
      else if (r.rune < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.rune));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r.rune));
      out += buf;
      i += r.size;
    } else {
      out.append(s.substr(i, r.size));
      i += r.size;
    }
  }
  out += '"';
}

namespace {

// Appends the debug text of v, stopping (with "...") once out reaches stop
// bytes; stop is SIZE_MAX for the whole text.
void appendDebug(std::string& out, const Value& v, size_t stop) {
  if (out.size() >= stop) return;
  auto text = [&](bool bytes) {
    std::string_view t = v.str();
    size_t room = stop - out.size();
    if (t.size() <= room) {
      AppendQuoted(out, t, bytes);
      return;
    }
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    AppendQuoted(out, t.substr(0, cut), bytes);
    out += "...";
  };
  switch (v.kind()) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += v.boolValue() ? "true" : "false"; return;
    case Kind::kInt: out += std::to_string(v.intValue()); return;
    case Kind::kUint: out += std::to_string(v.uintValue()) + "u"; return;
    case Kind::kDouble: out += FormatDouble(v.doubleValue()); return;
    case Kind::kString: text(false); return;
    case Kind::kBytes: text(true); return;
    case Kind::kTimestamp: out += "timestamp(\"" + FormatTimestamp(v.seconds(), v.nanos()) + "\")"; return;
    case Kind::kDuration: out += "duration(\"" + FormatDuration(v.seconds(), v.nanos()) + "\")"; return;
    case Kind::kType: out.append(v.str()); return;
    case Kind::kObject: out += v.object()->debugString(); return;
    case Kind::kError: out += "error(" + v.error().message() + ")"; return;
    case Kind::kUnknown: out += "unknown"; return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.list()) {
        // Checked before each element, so a long list ends early but still gets its closing
        // bracket.
        if (out.size() >= stop) {
          out += "...";
          break;
        }
        if (!first) out += ", ";
        first = false;
        appendDebug(out, e, stop);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.map().entries) {
        if (out.size() >= stop) {
          out += "...";
          break;
        }
        if (!first) out += ", ";
        first = false;
        appendDebug(out, k, stop);
        out += ": ";
        appendDebug(out, e, stop);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendDebug(std::string& out, const Value& v) { appendDebug(out, v, SIZE_MAX); }

void AppendDebugLimited(std::string& out, const Value& v, size_t max) {
  // Text already in out does not use up the allowance. If the sum wraps around, the limit is
  // treated as absent.
  size_t stop = out.size() + max;
  appendDebug(out, v, stop < out.size() ? SIZE_MAX : stop);
}

}  // namespace ferni::lib::cel
