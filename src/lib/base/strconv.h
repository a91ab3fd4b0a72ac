// Conversions between numbers and text, and quoting, with the exact texts and
// error messages our configuration and message formats rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib {

// Payload of a failed number parse: the function, the input and the reason
// (ErrSyntax or ErrRange). The message reads
//   strconv.ParseFloat: parsing "abc": invalid syntax
struct NumError final : ErrorPayload {
  std::string func;
  std::string num;
  Error err;
};
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// Parses a decimal, hexadecimal ("0x"), octal ("0o"/"0") or binary ("0b")
// integer when base is 0, else in the given base (2..36). Underscores are
// allowed between digits only with base 0. bits bounds the result (8..64).
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// Parses a floating-point number (decimal or hexadecimal, "inf", "nan"),
// correctly rounded; out of range gives +/-Inf with ErrRange.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// "true"/"1"/"t"/"T"/"TRUE"/"True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

// fmt is one of 'e', 'E', 'f', 'g', 'G'; prec -1 means the fewest digits that
// read back to the same value. bits is 32 or 64.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits = 64);
// A number as JSON writes it: plain decimal for exponents in [-6, 21), else
// exponent form with the shortest exponent ("1e-7", "1e+21").
void AppendJSONFloat(std::string& out, double v, int bits = 64);

// Double-quoted text with backslash escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable runes; printable runes stay as they are.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// As Quote, but every non-ASCII rune is escaped too.
std::string QuoteToASCII(std::string_view s);
// Reads a double-quoted, single-quoted (one rune) or back-quoted literal.
Result<std::string> Unquote(std::string_view s);

}  // namespace ferni::lib
