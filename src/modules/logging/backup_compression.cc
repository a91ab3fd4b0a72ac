#include "modules/logging/backup_compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "lib/base/files.h"

namespace ferni::logging {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Feeds the source through a compressor into the target, chunk by chunk.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses input (all of it); at the end, flushes. Appends to out.
  virtual lib::Error step(const char* in, size_t n, bool end, std::string& out) = 0;
};

class GzipCompressor final : public Compressor {
 public:
  GzipCompressor() {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCompressor() override { deflateEnd(&zs_); }

  lib::Error step(const char* in, size_t n, bool end, std::string& out) override {
    if (!ok_) return lib::Error("gzip: cannot initialise compressor");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs_.avail_in = static_cast<uInt>(n);
    char buf[kChunk];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      rc = deflate(&zs_, end ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return lib::Error("gzip: compression failed");
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0 || (end && rc != Z_STREAM_END));
    return {};
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

class ZstdCompressor final : public Compressor {
 public:
  ZstdCompressor() : cctx_(ZSTD_createCCtx()) {}
  ~ZstdCompressor() override { ZSTD_freeCCtx(cctx_); }

  lib::Error step(const char* in, size_t n, bool end, std::string& out) override {
    if (cctx_ == nullptr) return lib::Error("zstd: cannot initialise compressor");
    ZSTD_inBuffer input{in, n, 0};
    char buf[kChunk];
    while (true) {
      ZSTD_outBuffer output{buf, sizeof buf, 0};
      const size_t remaining = ZSTD_compressStream2(cctx_, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining)) return lib::Error(std::string("zstd: ") + ZSTD_getErrorName(remaining));
      out.append(buf, output.pos);
      const bool done = end ? remaining == 0 : input.pos == input.size;
      if (done) return {};
    }
  }

 private:
  ZSTD_CCtx* cctx_;
};

}  // namespace

std::string_view compressionSuffix(Compression c) {
  switch (c) {
    case Compression::kGzip:
      return ".gz";
    case Compression::kZstd:
      return ".zst";
    case Compression::kNone:
      break;
  }
  return {};
}

lib::Error compressBackup(const std::string& path, Compression c, const std::atomic<bool>& stop) {
  if (c == Compression::kNone) return {};
  const std::string target = path + std::string(compressionSuffix(c));
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && st.st_size > 0) {
    if (::unlink(path.c_str()) != 0) return lib::SysErrorFromErrno("remove", path);
    return {};
  }
  const int src_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_fd < 0) return lib::SysErrorFromErrno("open", path);
  lib::UniqueFd src(src_fd);
  if (::fstat(src.get(), &st) != 0) return lib::SysErrorFromErrno("stat", path);
  const mode_t mode = st.st_mode & 07777;

  // Dropped without a commit, the temporary file goes.
  lib::Result<lib::AtomicFile> dst = lib::AtomicFile::Create(target, mode);
  if (!dst) return dst.error();
  if (::fchmod(dst->fd(), mode) != 0) return lib::SysErrorFromErrno("chmod", dst->tempPath());

  std::unique_ptr<Compressor> z;
  if (c == Compression::kGzip) z = std::make_unique<GzipCompressor>();
  else z = std::make_unique<ZstdCompressor>();

  std::vector<char> in(kChunk);
  std::string out;
  while (true) {
    if (stop.load()) return lib::Error("compression stopped: log writer closed");
    const ssize_t n = ::read(src.get(), in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", path);
    }
    out.clear();
    if (lib::Error err = z->step(in.data(), static_cast<size_t>(n), n == 0, out)) return err;
    if (lib::Error err = dst->Write(out)) return err;
    if (n == 0) break;
  }
  if (lib::Error err = dst->Commit()) return err;
  if (::unlink(path.c_str()) != 0) return lib::SysErrorFromErrno("remove", path);
  return {};
}

}  // namespace ferni::logging
