// gzip (RFC 1952) compression with zlib.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/compress/encoder.h"

namespace ferni::lib::compress {

// One gzip member, written as it is fed.
class GzipEncoder final : public Encoder {
 public:
  // level: 1 (fastest) to 9 (smallest), or Z_DEFAULT_COMPRESSION.
  explicit GzipEncoder(int level = Z_DEFAULT_COMPRESSION);
  ~GzipEncoder() override;
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  Error Write(std::string_view in, bool end, std::string& out) override;

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// data as one gzip member at the default compression level.
Result<std::string> Gzip(std::string_view data);

}  // namespace ferni::lib::compress
