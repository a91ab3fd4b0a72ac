// Streaming compressors: bytes go in piece by piece, compressed bytes come
// out as soon as the compressor gives them up.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::compress {

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses all of in and appends what is ready to out; with end, also
  // finishes the stream. Nothing may be written after end.
  virtual Error Write(std::string_view in, bool end, std::string& out) = 0;
};

}  // namespace ferni::lib::compress
