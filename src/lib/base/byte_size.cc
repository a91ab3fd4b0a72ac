/*
 * Splits the trimmed text into a leading number and a unit, finds the unit's factor in a table and
 * multiplies. All failures give the same error, which quotes the trimmed text.
 */
#include "lib/base/byte_size.h"

#include <string>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni::lib {

Result<uint64_t> ParseByteSize(std::string_view text) {
  text = TrimSpace(text);
  // Signs and exponents are not part of the number: "1e3" becomes 1 with the unknown unit "e3" and
  // is refused.
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) end++;
  Result<double> number = ParseFloat(text.substr(0, end));
  if (!number || *number < 0) return Errorf("invalid size: %q", text);
  const std::string unit = ToLowerASCII(TrimSpace(text.substr(end)));
  static const std::pair<std::string_view, double> kUnits[] = {
      {"", 1},         {"b", 1},       {"k", 1e3},        {"kb", 1e3},       {"kib", 1024.0},
      {"m", 1e6},      {"mb", 1e6},    {"mib", 1048576.0}, {"g", 1e9},       {"gb", 1e9},
      {"gib", 1073741824.0}, {"t", 1e12}, {"tb", 1e12},   {"tib", 1099511627776.0},
  };
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    const double bytes = *number * factor;
    // Keeps the product within uint64_t, where the cast is defined: "10000000TB" is 1e19 and stops
    // here.
    if (bytes > 9.0e18) return Errorf("invalid size: %q", text);
    return static_cast<uint64_t>(bytes);
  }
  return Errorf("invalid size: %q", text);
}

}  // namespace ferni::lib
