// The fields most heads carry, by their canonical and their lowercase wire
// names (internal).
#pragma once

#include <span>
#include <string_view>

namespace ferni::lib::http::detail {

// The HTTP/2 name of a field known by its canonical name ("Content-Type"
// gives "content-type"), in static storage; empty for any other name. A
// name found here is valid and not connection-specific, and the session
// may use it without copying or lowercasing it.
std::string_view KnownH2FieldName(std::string_view canonical);

// The canonical name of a field known by its HTTP/2 name ("user-agent"
// gives "User-Agent"), in static storage; empty for any other name.
std::string_view KnownCanonicalFieldName(std::string_view wire);

// The canonical name of the regular field at index (15-61) of the HPACK
// static table ("accept-encoding" at 16 gives "Accept-Encoding"); empty for
// the pseudo-fields and any other index.
std::string_view StaticTableCanonicalName(int index);

struct KnownFieldName {
  std::string_view canonical, wire;
};
// Every name the two lookups know.
std::span<const KnownFieldName> KnownFieldNames();

}  // namespace ferni::lib::http::detail
