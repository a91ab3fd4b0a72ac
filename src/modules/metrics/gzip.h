// Compressing a whole response body in one go, for answers built in memory.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/header.h"

namespace ferni::metrics {

// Whether the request's Accept-Encoding admits gzip: named with a non-zero
// quality, or left to "*" with a non-zero quality.
bool AcceptsGzip(const lib::http::Header& request_header);

// data as one gzip member at the default compression level.
lib::Result<std::string> Gzip(std::string_view data);

}  // namespace ferni::metrics
