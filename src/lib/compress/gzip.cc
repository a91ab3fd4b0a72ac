#include "lib/compress/gzip.h"

#include <algorithm>
#include <limits>

#include "lib/compress/crc32.h"

namespace ferni::lib::compress {

namespace {

// The bytes zlib's own wrapper writes: no name, no time, Unix.
void appendHeader(const GzipOptions& options, std::string& out) {
  const int level = options.level == Z_DEFAULT_COMPRESSION ? 6 : options.level;
  const char xfl = level == 9 ? 2 : (options.strategy >= Z_HUFFMAN_ONLY || level < 2 ? 4 : 0);
  const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, 3};
  out.append(header, sizeof header);
}

void appendLittleEndian32(uint32_t v, std::string& out) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, sizeof b);
}

}  // namespace

// Raw deflate with the wrapper written here: zlib's wrapper takes the CRC
// from tables, several times slower than the carry-less multiply of Crc32.
GzipEncoder::GzipEncoder(const GzipOptions& options) : options_(options) {
  ok_ = deflateInit2(&zs_, options.level, Z_DEFLATED, -15, kGzipMemoryLevel, options.strategy) == Z_OK;
}

GzipEncoder::~GzipEncoder() {
  if (ok_) deflateEnd(&zs_);
}

// Deflates through a stack buffer: growing out to give zlib room would
// zero that room first, for output that is mostly far smaller.
Error GzipEncoder::run(std::string_view in, int flush, std::string& out) {
  if (!ok_) return Error("gzip: cannot initialise the compressor");
  if (stage_ == Stage::kDone) {
    if (in.empty()) return {};
    return Error("gzip: written after the end of the stream");
  }
  if (stage_ == Stage::kFresh) {
    appendHeader(options_, out);
    stage_ = Stage::kOpen;
  }
  crc_ = Crc32(crc_, in);
  size_ += static_cast<uint32_t>(in.size());  // the trailer keeps the size modulo 2^32
  char room[16 * 1024];
  // zlib counts input in uInt; larger pieces go in turns.
  constexpr size_t kMaxIn = std::numeric_limits<uInt>::max();
  do {
    const size_t n = std::min(in.size(), kMaxIn);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(n);
    in.remove_prefix(n);
    const int mode = in.empty() ? flush : Z_NO_FLUSH;
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(room);
      zs_.avail_out = sizeof room;
      rc = deflate(&zs_, mode);
      out.append(room, sizeof room - zs_.avail_out);
      if (rc == Z_STREAM_ERROR) return Error("gzip: compression failed");
      if (rc == Z_BUF_ERROR) break;  // no progress possible: nothing more to give
      if (rc == Z_STREAM_END) {
        appendLittleEndian32(crc_, out);
        appendLittleEndian32(size_, out);
        stage_ = Stage::kDone;
        break;
      }
      // A full output buffer may hide more output; a finish goes on to the end.
      if (zs_.avail_out != 0 && mode != Z_FINISH) break;
    } while (true);
  } while (!in.empty());
  return {};
}

Error GzipEncoder::Write(std::string_view in, bool end, std::string& out) {
  if (end) return run(in, Z_FINISH, out);
  if (in.empty()) return {};
  return run(in, options_.independent_writes ? Z_FULL_FLUSH : Z_NO_FLUSH, out);
}

Error GzipEncoder::Flush(std::string& out) { return run({}, Z_SYNC_FLUSH, out); }

Error GzipEncoder::Reset() {
  if (!ok_) return Error("gzip: cannot initialise the compressor");
  if (deflateReset(&zs_) != Z_OK) return Error("gzip: cannot reset the compressor");
  stage_ = Stage::kFresh;
  crc_ = 0;
  size_ = 0;
  return {};
}

Result<std::string> Gzip(std::string_view data) {
  GzipEncoder encoder;
  std::string out;
  if (Error err = encoder.Write(data, true, out)) return err;
  return out;
}

}  // namespace ferni::lib::compress
