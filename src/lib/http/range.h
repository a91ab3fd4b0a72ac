// Byte ranges of the Range request header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::http {

struct HTTPRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes 0-99/1000"
  std::string ContentRange(int64_t size) const;
  bool operator==(const HTTPRange&) const = default;
};

// "invalid range: failed to overlap": every range lies past the end.
const Error& ErrNoOverlap();

// Parses "bytes=0-99,200-,-50" against a content of `size` bytes; an empty
// header gives no ranges. Ranges starting past the end are dropped (all of
// them: ErrNoOverlap()); "invalid range" for malformed ones.
Result<std::vector<HTTPRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace ferni::lib::http
