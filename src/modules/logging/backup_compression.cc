/*
 * Compresses one rolled log file into a sibling named with the format's suffix, then deletes the
 * source. Data moves in chunks from the source through an encoder into a temporary file, which the
 * commit puts under the final name. The source is unlinked only after that commit, so an error or
 * a stop on the way leaves it there for another run.
 */
#include "modules/logging/backup_compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "lib/base/files.h"
#include "lib/compress/gzip.h"
#include "lib/compress/zstd.h"

namespace ferni::logging {

namespace {

constexpr size_t kChunk = 64 * 1024;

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
  // A target of zero bytes does not count as finished and is written anew.
  if (::stat(target.c_str(), &st) == 0 && st.st_size > 0) {
    if (::unlink(path.c_str()) != 0) return lib::SysErrorFromErrno("remove", path);
    return {};
  }
  const int src_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_fd < 0) return lib::SysErrorFromErrno("open", path);
  lib::UniqueFd src(src_fd);
  if (::fstat(src.get(), &st) != 0) return lib::SysErrorFromErrno("stat", path);
  // Drops the file type bits: 0100640 becomes 0640.
  const mode_t mode = st.st_mode & 07777;

  // Dropped without a commit, the temporary file goes.
  lib::Result<lib::AtomicFile> dst = lib::AtomicFile::Create(target, mode);
  if (!dst) return dst.error();
  if (::fchmod(dst->fd(), mode) != 0) return lib::SysErrorFromErrno("chmod", dst->tempPath());

  std::unique_ptr<lib::compress::Encoder> z;
  if (c == Compression::kGzip) z = std::make_unique<lib::compress::GzipEncoder>();
  else z = std::make_unique<lib::compress::ZstdEncoder>();

  std::vector<char> in(kChunk);
  std::string out;
  while (true) {
    // Tested before each read, so a stop waits for one chunk of at most 64 KiB.
    if (stop.load()) return lib::Error("compression stopped: log writer closed");
    const ssize_t n = ::read(src.get(), in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", path);
    }
    out.clear();
    // The empty read at end of file still passes through the encoder, now flagged as last, so it
    // can emit what it holds back.
    if (lib::Error err = z->Write(std::string_view(in.data(), static_cast<size_t>(n)), n == 0, out)) return err;
    if (lib::Error err = dst->Write(out)) return err;
    if (n == 0) break;
  }
  if (lib::Error err = dst->Commit()) return err;
  if (::unlink(path.c_str()) != 0) return lib::SysErrorFromErrno("remove", path);
  return {};
}

}  // namespace ferni::logging
