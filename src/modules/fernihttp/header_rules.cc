/*
 * Tests a header against a set of rules per field. matchHeaders goes through the rules and stops
 * at the first one not met; for each, forEachHeaderFieldVal hands the field's values to a callback
 * that compares them through valueMatches. getHeaderFieldVals uses the same walk to collect the
 * values instead.
 */
#include "modules/fernihttp/header_rules.h"

#include <algorithm>

#include "lib/base/strings.h"

namespace ferni::fernihttp {
namespace detail {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lib::ToLowerASCII(x) == lib::ToLowerASCII(y); });
}

// Canonicalising changes only letter case, and only in names made of token characters. Folding
// case therefore gives the same answer without building the canonical name.
bool sameFieldName(std::string_view canonical, std::string_view wanted) {
  const bool token = std::all_of(wanted.begin(), wanted.end(),
                                 [](char c) { return lib::http::IsTokenChar(static_cast<unsigned char>(c)); });
  return token ? equalFoldASCII(canonical, wanted) : canonical == wanted;
}

}  // namespace detail

namespace {

// One wanted value against one actual value: "*" anything, "*x*" contains,
// "*x" ends with, "x*" begins with, else equal.
bool valueMatches(std::string_view want, std::string_view have) {
  if (want == "*") return true;
  // This test must precede the two below: "*ab*" would otherwise be taken as a suffix rule looking
  // for a literal "ab*".
  if (want.size() >= 2 && want.front() == '*' && want.back() == '*')
    return have.find(want.substr(1, want.size() - 2)) != std::string_view::npos;
  if (want.starts_with('*')) return have.ends_with(want.substr(1));
  if (want.ends_with('*')) return have.starts_with(want.substr(0, want.size() - 1));
  return want == have;
}

}  // namespace

std::optional<std::vector<std::string_view>> getHeaderFieldVals(const lib::http::Header& header,
                                                                std::string_view field, std::string_view host,
                                                                const std::vector<std::string>* transfer_encoding) {
  // The views point into header, host or transfer_encoding, so the result must not outlive them.
  std::vector<std::string_view> values;
  const bool present = forEachHeaderFieldVal(header, field, host, transfer_encoding, [&](std::string_view v) {
    values.push_back(v);
    return false;
  });
  if (!present) return std::nullopt;
  return values;
}

bool matchHeaders(const lib::http::Header& actual, const HeaderRules& wanted, std::string_view host,
                  const std::vector<std::string>* transfer_encoding, const Replacer* repl) {
  // Reused by every match on this thread.
  thread_local std::string scratch;
  for (const auto& [field, allowed] : wanted) {
    bool satisfied = false;
    const bool present = forEachHeaderFieldVal(actual, field, host, transfer_encoding, [&](std::string_view have) {
      if (!allowed) return true;  // must be absent: it is not
      for (const std::string& configured : *allowed) {
        const std::string_view want = repl ? repl->ReplaceAll(configured, "", scratch) : std::string_view(configured);
        if (valueMatches(want, have)) {
          satisfied = true;
          return true;
        }
      }
      return false;
    });
    // Without a list, or with an empty one, presence alone decides. Otherwise one matching value
    // is enough, and satisfied was set in the callback.
    if (!allowed) satisfied = !present;
    else if (allowed->empty()) satisfied = present;
    if (!satisfied) return false;
  }
  return true;
}

}  // namespace ferni::fernihttp
