/*
 * Wraps text in double quotes for error messages, escaping quotes and backslashes and writing
 * control and non-ASCII bytes in hex.
 */
#include "lib/time/error_quote.h"

namespace ferni::lib::time_internal {

void AppendErrorQuote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // Plain char may be signed; a negative value would break the range test and the table index.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

std::string ErrorQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendErrorQuote(out, s);
  return out;
}

}  // namespace ferni::lib::time_internal
