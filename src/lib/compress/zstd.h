// Zstandard compression.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/compress/encoder.h"

struct ZSTD_CCtx_s;

namespace ferni::lib::compress {

struct ZstdOptions {
  int level = 3;    // the library's levels (1 fastest ... 19 smallest)
  int window_log = 0;  // log2 of the window size; 0: the level's own
  // Whether each frame carries a content checksum; unset: the library's
  // default (none).
  std::optional<bool> checksum;
};

// One Zstandard frame, written as it is fed. The frame is complete even
// when nothing was fed.
class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() : ZstdEncoder(ZstdOptions{}) {}
  explicit ZstdEncoder(const ZstdOptions& options);
  ~ZstdEncoder() override;
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  Error Write(std::string_view in, bool end, std::string& out) override;
  Error Flush(std::string& out) override;
  Error Reset() override;

 private:
  Error run(std::string_view in, int mode, std::string& out);

  ZSTD_CCtx_s* cctx_;
  std::string init_err_;  // why the settings were refused, if they were
};

}  // namespace ferni::lib::compress
