#include "lib/compress/zstd.h"

#include <zstd.h>

namespace ferni::lib::compress {

ZstdEncoder::ZstdEncoder() : cctx_(ZSTD_createCCtx()) {}

ZstdEncoder::~ZstdEncoder() { ZSTD_freeCCtx(cctx_); }

Error ZstdEncoder::Write(std::string_view in, bool end, std::string& out) {
  if (cctx_ == nullptr) return Error("zstd: cannot initialise compressor");
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  char buf[64 * 1024];
  while (true) {
    ZSTD_outBuffer output{buf, sizeof buf, 0};
    const size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(remaining)) return Error(std::string("zstd: ") + ZSTD_getErrorName(remaining));
    out.append(buf, output.pos);
    const bool done = end ? remaining == 0 : input.pos == input.size;
    if (done) return {};
  }
}

}  // namespace ferni::lib::compress
