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
  // finishes the stream. Nothing may be written after end (until Reset).
  virtual Error Write(std::string_view in, bool end, std::string& out) = 0;
  // Appends everything fed so far in decodable form, without ending the
  // stream.
  virtual Error Flush(std::string& out) = 0;
  // Forgets the current stream and starts a new one with the same settings,
  // keeping the compressor's memory.
  virtual Error Reset() = 0;
};

}  // namespace ferni::lib::compress
