// Text forms of values: the source-like debug form used in messages and the
// string() conversions of doubles, timestamps and durations.
#pragma once

#include <string>

#include "lib/cel/value.h"

namespace ferni::lib::cel {

void AppendDebug(std::string& out, const Value& v);
// The same, stopping once out has grown by about max bytes ("..." marks
// the cut).
void AppendDebugLimited(std::string& out, const Value& v, size_t max);
// Shortest text that reads back as the same double; exponent form outside
// 1e-4 .. 1e21 ("1e+21", "NaN", "+Inf", "-Inf").
std::string FormatDouble(double d);
// "2023-01-02T03:04:05.5Z" (fraction without trailing zeros).
std::string FormatTimestamp(int64_t seconds, int32_t nanos);
// Seconds with fraction: "3723.5s", "-0.001s", "0s".
std::string FormatDuration(int64_t seconds, int32_t nanos);
// A quoted string literal that reads back as s.
void AppendQuoted(std::string& out, std::string_view s, bool bytes);
// -1, 0, 1 for numbers of any kinds (int, uint, double); 2 when one is NaN.
int CompareNumbers(const Value& a, const Value& b);

}  // namespace ferni::lib::cel
