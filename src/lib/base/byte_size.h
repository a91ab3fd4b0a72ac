// Sizes written for people: "512KiB", "10 MB", "1.5gib".
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib {

// A size in bytes: a non-negative number (fractions allowed) and an optional
// unit, B, K/KB, KiB, M/MB, MiB, G/GB, GiB, T/TB, TiB in any case, with or
// without a space; none is bytes. Fractions of a byte are dropped.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace ferni::lib
