#include "lib/compress/gzip.h"

#include <algorithm>
#include <limits>

namespace ferni::lib::compress {

GzipEncoder::GzipEncoder(int level) {
  // 16 added to the window bits asks for the gzip wrapper.
  ok_ = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipEncoder::~GzipEncoder() { deflateEnd(&zs_); }

Error GzipEncoder::Write(std::string_view in, bool end, std::string& out) {
  if (!ok_) return Error("gzip: cannot initialise the compressor");
  // zlib counts input in uInt; larger pieces go in turns.
  constexpr size_t kMaxIn = std::numeric_limits<uInt>::max();
  char buf[64 * 1024];
  do {
    const size_t n = std::min(in.size(), kMaxIn);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(n);
    in.remove_prefix(n);
    const int flush = end && in.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return Error("gzip: compression failed");
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (!in.empty());
  return {};
}

Result<std::string> Gzip(std::string_view data) {
  GzipEncoder encoder;
  std::string out;
  if (Error err = encoder.Write(data, true, out)) return err;
  return out;
}

}  // namespace ferni::lib::compress
