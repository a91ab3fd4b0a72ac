// Compression of rolled log files. The compressed data goes to a temporary
// file that is renamed into place only when complete, so a crash never
// leaves a half-written backup under the final name.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::logging {

enum class Compression : uint8_t { kNone, kGzip, kZstd };

// ".gz", ".zst", or "" for none.
std::string_view compressionSuffix(Compression c);

// Compresses path into path + suffix with path's mode, then removes path.
// When a non-empty compressed file is there already, only removes path.
// Gives up, leaving no temporary file, when *stop becomes true.
lib::Error compressBackup(const std::string& path, Compression c, const std::atomic<bool>& stop);

}  // namespace ferni::logging
