// How HTTP headers, lists of strings and long lists of names appear in log
// entries.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/format.h"
#include "lib/log/marshal.h"

namespace ferni {

// A list of strings written as an array of strings. Field filters recognise
// it and filter each element (header values reach them in this form).
using LoggableStringArray = lib::log::StringArray;

// Whether the header carries credentials: Cookie, Set-Cookie,
// Authorization, Proxy-Authorization, in any letter case.
bool isCredentialHeader(std::string_view name);

// Writes one header as an array member: its values, or ["REDACTED"] for a
// credential header unless credentials are to be logged.
void marshalHeaderField(lib::log::ObjectEncoder& enc, std::string_view name, std::span<const std::string> values,
                        bool log_credentials);

// A header map (name -> ordered values, as the HTTP layer stores it) written
// as an object with one array member per header, in the map's order.
// Credential headers show as ["REDACTED"] unless ShouldLogCredentials.
template <class HeaderMap>
struct LoggableHTTPHeaderOf final : lib::log::ObjectMarshaler {
  const HeaderMap* Header = nullptr;
  bool ShouldLogCredentials = false;

  LoggableHTTPHeaderOf() = default;
  LoggableHTTPHeaderOf(const HeaderMap& header, bool log_credentials)
      : Header(&header), ShouldLogCredentials(log_credentials) {}

  lib::Error MarshalLogObject(lib::log::ObjectEncoder& enc) const override {
    if (Header == nullptr) return {};
    for (const auto& [name, values] : *Header)
      marshalHeaderField(enc, name, std::span<const std::string>(values.data(), values.size()), ShouldLogCredentials);
    return {};
  }
};

// At most max names of the set, in its order, then "(and %d more...)"
// when names were left out.
template <class Set>
std::vector<std::string> MaxSizeSubjectsListForLog(const Set& names, size_t max) {
  std::vector<std::string> out;
  out.reserve(std::min(max, static_cast<size_t>(names.size())) + 1);
  for (const auto& name : names) {
    if (out.size() >= max) break;
    out.emplace_back(name);
  }
  if (static_cast<size_t>(names.size()) > max)
    out.push_back(lib::Sprintf("(and %d more...)", static_cast<size_t>(names.size()) - max));
  return out;
}

}  // namespace ferni
