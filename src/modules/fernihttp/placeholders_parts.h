// The pieces of a request that the HTTP placeholders answer with: host and
// port, path parts, query parameters, cookies, header values, address
// prefixes. They work on views of the request's own bytes and copy only
// when the answer is a new text (a joined list, a decoded value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ferni/placeholder_value.h"
#include "lib/http/header.h"

namespace ferni::fernihttp {

struct HostPortView {
  std::string_view host;  // IPv6 brackets removed
  std::string_view port;
};

// Splits "host:port" or "[host]:port" at the port's colon; nullopt when the
// text has no port or is malformed (a colon in an unbracketed host, stray
// brackets).
std::optional<HostPortView> splitHostPortView(std::string_view hostport);
// The host part, or the whole text when it does not split.
std::string_view hostOrWhole(std::string_view hostport);
// The port part, empty when the text does not split.
std::string_view portOf(std::string_view hostport);

// A decimal integer with an optional sign, nothing else; nullopt on any other
// text or on overflow.
std::optional<int64_t> parseDecimal(std::string_view s);
// An integer value when s reads as one, else the text itself (borrowed).
PlaceholderValue numberOrText(std::string_view s);

// The path up to and including its last "/" (empty without one), and the
// rest after it.
std::string_view pathDir(std::string_view path);
std::string_view pathFile(std::string_view path);
// From the last "." of the last element to the end; empty without one.
std::string_view pathExt(std::string_view path);
// The last element, trailing slashes ignored: "/" for slashes only, "." for
// an empty path.
std::string_view pathBase(std::string_view path);
// pathBase without pathExt when it ends with it.
std::string_view pathBaseNoExt(std::string_view path);
// Segment n of the path split at "/", a leading empty segment dropped; empty
// when the path has fewer segments.
std::string_view pathSegment(std::string_view path, size_t n);
// Label n of host counted from the right (0 is the top-level label), in
// lower case; empty when host has fewer labels.
PlaceholderValue hostLabel(std::string_view host, size_t n);

// Every value of a query parameter (exact name) in a raw query, decoded and
// joined with ","; empty when absent. Malformed pairs are skipped.
PlaceholderValue queryParam(std::string_view raw_query, std::string_view name);
// The value of the first well-formed cookie of the "Cookie" fields whose name
// equals name in any case; empty when none.
std::string_view cookieValue(const lib::http::Header& h, std::string_view name);
// Every value of a field (name in any case), joined with ","; empty when
// absent.
PlaceholderValue joinedHeader(const lib::http::Header& h, std::string_view name);

// host cut to a network prefix, "addr/bits" with host bits cleared. bits is
// "v4bits" or "v4bits,v6bits" (the first serves both families without a
// comma). A host that is no IP address comes back unchanged; bits that do not
// read as a decimal or do not fit the family give the empty text.
std::string remoteHostPrefix(std::string_view host, std::string_view bits);

}  // namespace ferni::fernihttp
