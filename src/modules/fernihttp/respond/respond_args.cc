/*
 * Sorts the respond command's loose argument into status or body, and its header flags into a
 * header, without reading or keeping any state outside the parameters.
 */
#include "modules/fernihttp/respond/respond_args.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::fernihttp::respond {

namespace {

// A decimal integer with an optional sign, nothing else around it.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  // from_chars has to consume the whole text: "12a" stops at the "a" and is refused, as is a value
  // too large for 64 bits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // A negative number may be one larger in magnitude, since INT64_MIN is -9223372036854775808.
  if (magnitude > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return std::nullopt;
  // Negated while unsigned, where wrapping is defined; negating INT64_MIN's magnitude as a signed
  // value would overflow.
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

}  // namespace

lib::Result<StatusAndBody> applyUnflaggedArgs(const std::vector<std::string>& args, StatusAndBody flags,
                                              bool status_flag_given) {
  if (args.size() > 1) return lib::Error("too many unflagged arguments");
  if (args.empty()) return flags;
  const std::string& arg = args[0];
  if (!flags.body.empty() && status_flag_given)
    return lib::Errorf("unflagged argument \"%s\" is overridden by flags", arg);
  // A number outside 100 to 999 is dropped: "4040" changes neither status nor body.
  if (std::optional<int64_t> n = parseDecimal(arg); n && !status_flag_given) {
    if (*n >= 100 && *n <= 999) flags.status = *n;
  } else if (flags.body.empty()) {
    flags.body = arg;
  }
  return flags;
}

lib::Result<lib::http::Header> parseHeaderFlags(const std::vector<std::string>& values) {
  lib::http::Header h;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    const size_t colon = v.find(':');
    std::string_view field, value;
    if (colon != std::string::npos) {
      field = lib::TrimSpace(std::string_view(v).substr(0, colon));
      value = lib::TrimSpace(std::string_view(v).substr(colon + 1));
    }
    // Without a colon both views stay empty, so this one test covers that case too. The reported
    // index counts from 0.
    if (field.empty() || value.empty())
      return lib::Errorf("header %d: invalid format \"%s\" (expecting \"Field: value\")", i, v);
    h.Set(lib::http::CanonicalHeaderKey(field), value);
  }
  return h;
}

}  // namespace ferni::fernihttp::respond
