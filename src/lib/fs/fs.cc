/*
 * Implements the generic operations on an FS. Stat, ReadDir, ReadFile and Glob first ask by
 * dynamic_cast whether the file system offers the operation itself, and hand over completely if it
 * does. Otherwise the first three open the file, work on it and close it, while Glob runs the
 * shared pattern walk over FSGlobTree, which calls back into Stat and ReadDir and so still profits
 * from those capabilities.
 */
#include "lib/fs/fs.h"

#include <cerrno>
#include <cstdint>

#include <algorithm>

#include "lib/base/format.h"
#include "lib/fs/glob_walk.h"

namespace ferni::lib::fs {

const Error& ErrInvalid() {
  static const Error kError{"invalid argument"};
  return kError;
}

const Error& ErrClosed() {
  static const Error kError{"file already closed"};
  return kError;
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string text;
  // The 3 covers the space after op and the ": " before the cause.
  text.reserve(op.size() + path.size() + cause.message().size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(cause.message());
  return Error::WithPayload(std::move(text), PathErrorPayload(std::string(op), std::string(path)), cause);
}

bool IsPathError(const Error& err) { return As<PathErrorPayload>(err) || As<SysErrorPayload>(err); }

void SortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); });
}

namespace {

// Reads what is left of f, failing once it holds more than max_bytes.
Result<std::string> readAll(File& f, std::string_view name, size_t max_bytes) {
  auto tooLarge = [&] {
    return Error::WithPayload(Sprintf("read %s: file is larger than %d bytes", name, max_bytes),
                              SysErrorPayload(EFBIG));
  };
  size_t hint = 0;
  if (Result<FileInfo> info = f.Stat(); info.ok() && info->IsRegular() && info->size >= 0) {
    // Sizes reported for special files may be wrong: only a hint.
    if (static_cast<uint64_t>(info->size) > max_bytes) return tooLarge();
    hint = static_cast<size_t>(info->size);
  }
  // Reading one byte past the limit tells a file of exactly max_bytes from
  // a longer one.
  const size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::string out;
  // The spare byte lets a file of the reported size meet its end without growing the buffer: size
  // 12 gives 13 bytes, and the last read returns 0. A reported size of 0 starts with one byte.
  out.resize(std::min(max_bytes, hint) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) return tooLarge();
      // Read must never get an empty buffer, as its 0 would look like the end. Here used is at
      // most max_bytes, so the buffer does grow: with a large limit from 1 to 4096, then 8192, and
      // with a limit of 12 from 1 straight to 13.
      out.resize(std::min(limit, std::max<size_t>(used * 2, 4096)));
    }
    Result<size_t> n = f.Read(std::span<char>(out.data() + used, out.size() - used));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  if (used > max_bytes) return tooLarge();
  out.resize(used);
  return out;
}

// The generic glob walk over any file system.
class FSGlobTree final : public detail::GlobTree {
 public:
  // Keeps only a reference, so fsys must outlive the tree; Glob uses it within a single call.
  explicit FSGlobTree(const FS& fsys) : fsys_(fsys) {}
  bool exists(const std::string& path) const override { return Stat(fsys_, path).ok(); }
  std::vector<std::string> names(const std::string& dir) const override {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> entries = ReadDir(fsys_, dir);
    if (!entries.ok()) return out;
    out.reserve(entries->size());
    for (const DirEntry& e : *entries) out.push_back(e.Name());
    return out;
  }
  bool hasRootSlash() const override { return false; }

 private:
  const FS& fsys_;
};

}  // namespace

Result<FileInfo> Stat(const FS& fsys, std::string_view name) {
  if (const auto* s = dynamic_cast<const StatFS*>(&fsys)) return s->Stat(name);
  Result<std::unique_ptr<File>> f = fsys.Open(name);
  if (!f.ok()) return f.error();
  Result<FileInfo> info = (*f)->Stat();
  (void)(*f)->Close();
  return info;
}

Result<std::vector<DirEntry>> ReadDir(const FS& fsys, std::string_view name) {
  if (const auto* r = dynamic_cast<const ReadDirFS*>(&fsys)) return r->ReadDir(name);
  Result<std::unique_ptr<File>> f = fsys.Open(name);
  if (!f.ok()) return f.error();
  // The pointer refers to the object f owns, so it is valid only as long as f is.
  auto* dir = dynamic_cast<ReadDirFile*>(f->get());
  if (dir == nullptr) {
    (void)(*f)->Close();
    return PathError("readdir", name, Error("not implemented"));
  }
  Result<std::vector<DirEntry>> entries = dir->ReadDir(-1);
  (void)(*f)->Close();
  // A ReadDirFile yields its own order; the ReadDirFS path above must already be sorted.
  if (entries.ok()) SortByName(*entries);
  return entries;
}

Result<std::string> ReadFile(const FS& fsys, std::string_view name, size_t max_bytes) {
  if (const auto* r = dynamic_cast<const ReadFileFS*>(&fsys)) return r->ReadFile(name, max_bytes);
  Result<std::unique_ptr<File>> f = fsys.Open(name);
  if (!f.ok()) return f.error();
  Result<std::string> data = readAll(**f, name, max_bytes);
  (void)(*f)->Close();
  return data;
}

Result<std::vector<std::string>> Glob(const FS& fsys, std::string_view pattern) {
  if (const auto* g = dynamic_cast<const GlobFS*>(&fsys)) return g->Glob(pattern);
  return detail::globIn(FSGlobTree(fsys), pattern);
}

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  for (;;) {
    const size_t slash = name.find('/');
    const std::string_view elem = name.substr(0, slash);
    // A trailing slash is caught here as well: after "a" is taken off "a/", the next element is
    // empty.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace ferni::lib::fs
