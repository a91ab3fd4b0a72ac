/*
 * Feeds a streaming zstd context and appends its output to a caller's string. Write and Flush both
 * go through run, which repeats the library call until the requested directive is finished. A
 * failed setting is remembered by the constructor and reported by the next run, since a
 * constructor has no error to return.
 */
#include "lib/compress/zstd.h"

#include <zstd.h>

#include <algorithm>

namespace ferni::lib::compress {

ZstdEncoder::ZstdEncoder(const ZstdOptions& options) : cctx_(ZSTD_createCCtx()) {
  if (cctx_ == nullptr) return;
  auto set = [&](ZSTD_cParameter p, int v) {
    const size_t rc = ZSTD_CCtx_setParameter(cctx_, p, v);
    // Only the first refusal is kept; later settings are still applied.
    if (ZSTD_isError(rc) && init_err_.empty()) init_err_ = ZSTD_getErrorName(rc);
  };
  set(ZSTD_c_compressionLevel, options.level);
  if (options.window_log != 0) set(ZSTD_c_windowLog, options.window_log);
  if (options.checksum) set(ZSTD_c_checksumFlag, *options.checksum ? 1 : 0);
}

ZstdEncoder::~ZstdEncoder() { ZSTD_freeCCtx(cctx_); }

// Compresses straight into out's tail; out keeps its capacity between uses.
Error ZstdEncoder::run(std::string_view in, int mode, std::string& out) {
  if (cctx_ == nullptr) return Error("zstd: cannot initialise compressor");
  if (!init_err_.empty()) return Error("zstd: " + init_err_);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  const auto directive = static_cast<ZSTD_EndDirective>(mode);
  while (true) {
    const size_t used = out.size();
    // Spare capacity is used within bounds: 40,000 free bytes give 40,000 of room, while a full
    // string gets 16,384 and grows.
    const size_t room = std::clamp<size_t>(out.capacity() - used, 16 * 1024, 64 * 1024);
    out.resize(used + room);
    ZSTD_outBuffer output{out.data() + used, room, 0};
    const size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, directive);
    out.resize(used + output.pos);
    if (ZSTD_isError(remaining)) return Error(std::string("zstd: ") + ZSTD_getErrorName(remaining));
    // When continuing, the return value is only a hint, so consumed input decides. For flush and
    // end, zero means nothing is still buffered.
    const bool done = directive == ZSTD_e_continue ? input.pos == input.size : remaining == 0;
    if (done) return {};
  }
}

Error ZstdEncoder::Write(std::string_view in, bool end, std::string& out) {
  return run(in, end ? ZSTD_e_end : ZSTD_e_continue, out);
}

Error ZstdEncoder::Flush(std::string& out) { return run({}, ZSTD_e_flush, out); }

Error ZstdEncoder::Reset() {
  if (cctx_ == nullptr) return Error("zstd: cannot initialise compressor");
  // A session reset keeps the parameters, so level and window survive into the next frame.
  const size_t rc = ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_only);
  if (ZSTD_isError(rc)) return Error(std::string("zstd: ") + ZSTD_getErrorName(rc));
  return {};
}

}  // namespace ferni::lib::compress
