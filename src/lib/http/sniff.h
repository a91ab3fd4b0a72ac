// Content sniffing: the media type of a body guessed from its first bytes,
// for responses whose handler set no Content-Type.
#pragma once

#include <string_view>

namespace ferni::lib::http {

// At most this many bytes are examined.
inline constexpr std::size_t kSniffLen = 512;

// A media type for data, "application/octet-stream" when nothing fits
// (never empty).
std::string_view DetectContentType(std::string_view data);

}  // namespace ferni::lib::http
