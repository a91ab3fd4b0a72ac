#include "lib/cel/regex_limits.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

namespace ferni::lib::cel {

namespace {

// The pattern as the engine itself reads it, for measuring only: the short
// named-group form (?<name>...) that the regex library accepts is spelled
// (?P<name>...).
std::string engineSpelling(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 3;
      continue;
    }
    out += p[i++];
  }
  return out;
}

}  // namespace

Result<LimitedRegex> CompileLimitedRegex(std::string_view pattern, const RegexLimits& limits, uint64_t* cost) {
  *cost = 1 + pattern.size();
  if (pattern.size() > limits.max_bytes)
    return Error("regular expression of " + std::to_string(pattern.size()) + " bytes exceeds the limit of " +
                 std::to_string(limits.max_bytes));
  auto tooLarge = [&] {
    *cost += limits.max_program;
    return Error("regular expression is too large: its program exceeds the limit of " +
                 std::to_string(limits.max_program) + " instructions");
  };
  // A first compilation with a memory budget sized to the limit measures the
  // program; one past the budget is abandoned early instead of being built.
  RE2::Options probe_options;
  probe_options.set_log_errors(false);
  probe_options.set_never_capture(true);
  probe_options.set_max_mem(static_cast<int64_t>(std::clamp<uint64_t>(limits.max_program * 48, 64 << 10, 256 << 20)));
  std::string spelled = engineSpelling(pattern);
  RE2 probe(re2::StringPiece(spelled.data(), spelled.size()), probe_options);
  if (!probe.ok() && probe.error_code() == RE2::ErrorPatternTooLarge) return tooLarge();
  if (probe.ok() && static_cast<uint64_t>(probe.ProgramSize()) > limits.max_program) return tooLarge();
  Result<regex::Regex> re = regex::Regex::Compile(pattern);
  if (!re.ok()) return re.error();
  LimitedRegex out;
  out.re = std::move(*re);
  // A pattern the probe could not read is charged as the largest allowed.
  out.program_size = probe.ok() ? static_cast<uint64_t>(probe.ProgramSize()) : limits.max_program;
  *cost += out.program_size;
  return out;
}

}  // namespace ferni::lib::cel
