// A file of the operating system opened for reading.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/fs/file.h"

namespace ferni::lib::fs {

class OsFile final : public File, public ReadDirFile, public Seeker, public ReaderAt, public NativeHandle {
 public:
  // Opens path read-only; errors are SysErrors of the operation "open".
  static Result<std::unique_ptr<OsFile>> Open(std::string_view path);
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // The path it was opened by.
  const std::string& Name() const { return name_; }

  Result<FileInfo> Stat() override;
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override;
  Result<std::vector<DirEntry>> ReadDir(int n) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  int Fd() const override { return fd_; }

 private:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error closedError(std::string_view op) const;

  int fd_;
  std::string name_;
  DIR* dir_ = nullptr;  // the directory stream, once entries are read
  std::shared_ptr<const DirInfoSource> entry_info_;
};

// The information of st under the given name.
FileInfo FileInfoFromStat(std::string name, const struct stat& st);
// The last element of path, trailing slashes ignored ("/" stays "/").
std::string_view BaseName(std::string_view path);
// path as a C string; one holding a NUL byte fails with EINVAL for op.
Result<std::string> OsPath(std::string_view op, std::string_view path);

}  // namespace ferni::lib::fs
