// Zstandard compression.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/compress/encoder.h"

struct ZSTD_CCtx_s;

namespace ferni::lib::compress {

// One Zstandard frame at the default level, written as it is fed.
class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder();
  ~ZstdEncoder() override;
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  Error Write(std::string_view in, bool end, std::string& out) override;

 private:
  ZSTD_CCtx_s* cctx_;
};

}  // namespace ferni::lib::compress
