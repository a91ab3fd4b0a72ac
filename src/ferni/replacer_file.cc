// The file family: {file.PATH} is the content of the file at PATH (as
// written; relative to the working directory), read up to a bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "ferni/replacer.h"
#include "ferni/replacer_internal.h"
#include "lib/base/strconv.h"
#include "lib/base/unique_fd.h"

namespace ferni {

namespace {

void reportToStderr(std::string_view file, std::string_view working_dir, const lib::Error& err) {
  std::string line = "ERROR\tplaceholder: failed to read file\t{\"file\": ";
  lib::AppendQuote(line, file);
  line += ", \"working_dir\": ";
  lib::AppendQuote(line, working_dir);
  line += ", \"error\": ";
  lib::AppendQuote(line, err.message());
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<FileReadFailureReporter> g_reporter{&reportToStderr};

std::string workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// The first `max` bytes of the file (all of it when shorter).
lib::Result<std::string> readFileHead(std::string_view path_view, size_t max) {
  std::string path(path_view);
  // A NUL would silently name another file.
  if (path.find('\0') != std::string::npos) return lib::SysError("open", path, EINVAL);
  // Opening a FIFO without a writer would wait forever; without O_NONBLOCK
  // afterwards, a FIFO that has a writer is read as usual.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return lib::SysErrorFromErrno("open", path);
  lib::UniqueFd fd(raw);
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  // Size the buffer from the file when it is regular (one byte more lets the
  // final read see the end without growing); other files grow as they come.
  size_t capacity = 4096;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) capacity = static_cast<size_t>(st.st_size) + 1;
  std::string out;
  out.resize(std::min(capacity, max));
  size_t used = 0;
  while (used < max) {
    if (used == out.size()) out.resize(std::min(max, std::max<size_t>(used * 2, 4096)));
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

FileReadFailureReporter SetFileReadFailureReporter(FileReadFailureReporter reporter) {
  return g_reporter.exchange(reporter ? reporter : &reportToStderr);
}

namespace replacer_internal {

PlaceholderValue FilePlaceholder(std::string_view path) {
  auto content = readFileHead(path, kMaxFileRead);
  if (!content.ok()) {
    g_reporter.load()(path, workingDir(), content.error());
    return {};
  }
  std::string text = std::move(*content);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return PlaceholderValue(std::move(text));
}

void FileCache::add(std::string_view name, PlaceholderValue value, size_t size) {
  while (size_ + size > kMaxCached && !lru_.empty()) {
    const Entry& last = lru_.back();
    size_ -= last.size;
    entries_.erase(last.key);
    lru_.pop_back();
  }
  lru_.push_front(Entry{std::string(name), std::move(value), size});
  entries_.emplace(lru_.front().key, lru_.begin());
  size_ += size;
}

}  // namespace replacer_internal
}  // namespace ferni
