// Lowercase wire names of the response fields most heads carry (internal).
#pragma once

#include <string_view>

namespace ferni::lib::http::detail {

// The HTTP/2 name of a field known by its canonical name ("Content-Type"
// gives "content-type"), in static storage; empty for any other name. A
// name found here is valid and not connection-specific, and the session
// may use it without copying or lowercasing it.
std::string_view KnownH2FieldName(std::string_view canonical);

}  // namespace ferni::lib::http::detail
