// The generic operations over a file system that offers nothing but Open.
#include "lib/fs/fs.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fs/match.h"

namespace ferni::lib::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Files are read a few bytes at a time and report a size of 0, so that
// readers cannot rely on either.
class MemFile : public File {
 public:
  MemFile(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}
  // Without type bits this counts as a regular file, so readAll takes the size of 0 as its hint
  // and has to grow its buffer.
  Result<FileInfo> Stat() override { return FileInfo{name_, 0, 0444, {}}; }
  Result<size_t> Read(std::span<char> buf) override {
    // At the end the middle term is 0, which signals the end of the file. pos_ never passes
    // data_.size(), so the subtraction cannot wrap.
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3}});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  std::string name_, data_;
  size_t pos_ = 0;
};

// Directories list their entries in reverse order.
class MemDir final : public MemFile, public ReadDirFile {
 public:
  MemDir(std::string name, std::vector<std::string> entries) : MemFile(name, ""), entries_(std::move(entries)) {}
  Result<FileInfo> Stat() override { return FileInfo{"dir", 0, kModeDir | 0555, {}}; }
  // Ignores the count and returns everything on each call, which is enough for the generic
  // ReadDir, as it asks once with -1.
  Result<std::vector<DirEntry>> ReadDir(int) override {
    std::vector<DirEntry> out;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      // Entries must not be empty. The trailing "/" only marks a directory and is cut off, so "d/"
      // becomes a directory named "d".
      const bool dir = it->back() == '/';
      out.emplace_back(FileInfo{dir ? it->substr(0, it->size() - 1) : *it, 1, dir ? kModeDir : 0, {}});
    }
    return out;
  }

 private:
  std::vector<std::string> entries_;
};

// Keeps a flat map from path to contents. Directories are inferred: a name that is no key itself
// opens as a MemDir if keys lie beneath it.
class MemFS final : public FS {
 public:
  // Names ending in "/" are directories.
  explicit MemFS(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidPath(name)) return PathError("open", name, ErrInvalid());
    if (auto it = files_.find(std::string(name)); it != files_.end())
      return std::unique_ptr<File>(std::make_unique<MemFile>(std::string(name), it->second));
    // The root gets an empty prefix, so every key lies beneath it.
    const std::string prefix = name == "." ? "" : std::string(name) + "/";
    std::vector<std::string> entries;
    for (const auto& [path, data] : files_) {
      if (!path.starts_with(prefix) || path == prefix) continue;
      std::string rest = path.substr(prefix.size());
      // Cuts deeper paths down to the direct child but keeps the slash as the directory mark: from
      // the root, "d/c.txt" becomes "d/".
      if (size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash + 1);
      // Comparing with the last entry is enough because the map is sorted: "d/c.txt" and
      // "d/e/f.md" are neighbours and both give "d/".
      if (entries.empty() || entries.back() != rest) entries.push_back(rest);
    }
    if (entries.empty()) return PathError("open", name, ErrNotExist());
    return std::unique_ptr<File>(std::make_unique<MemDir>(std::string(name), std::move(entries)));
  }

 private:
  std::map<std::string, std::string> files_;
};

const MemFS kFS({{"a.txt", "hello, world"}, {"b.txt", "b"}, {"d/c.txt", "c"}, {"d/e/f.md", "f"}});

TEST(GenericFSTest, StatThroughOpen) {
  Result<FileInfo> info = Stat(kFS, "d");
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsDir());
  Result<FileInfo> missing = Stat(kFS, "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  EXPECT_EQ(missing.error().message(), "open zz: file does not exist");
  EXPECT_TRUE(IsPathError(missing.error()));
  Result<FileInfo> invalid = Stat(kFS, "/a.txt");
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(Is(invalid.error(), ErrInvalid()));
}

TEST(GenericFSTest, ReadDirSortsAndNeedsADirectoryFile) {
  // MemDir yields d, b.txt, a.txt here, so the expected order can only come from the sorting in
  // ReadDir.
  Result<std::vector<DirEntry>> entries = ReadDir(kFS, ".");
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.Name() + (e.IsDir() ? "/" : ""));
  EXPECT_THAT(names, ElementsAre("a.txt", "b.txt", "d/"));

  Result<std::vector<DirEntry>> file = ReadDir(kFS, "a.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "readdir a.txt: not implemented");
}

TEST(GenericFSTest, ReadFileLoopsUntilTheEndWithinTheLimit) {
  // The limit equals the length. The reads return 1, 3, 3, 3 and 2 bytes, then 0 into the one
  // spare byte, which proves the end.
  Result<std::string> whole = ReadFile(kFS, "a.txt", 12);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "hello, world");
  // With a limit of 11 the buffer stops at 12 bytes; the file fills it, and that one byte too many
  // is the failure.
  Result<std::string> over = ReadFile(kFS, "a.txt", 11);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read a.txt: file is larger than 11 bytes");
  EXPECT_TRUE(Is(ReadFile(kFS, "nope", 10).error(), ErrNotExist()));
}

TEST(GenericFSTest, Glob) {
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"*.txt", {"a.txt", "b.txt"}},
      {"d/*", {"d/c.txt", "d/e"}},
      {"*/*.txt", {"d/c.txt"}},
      {"?/?/*.md", {"d/e/f.md"}},
      {"a.txt", {"a.txt"}},
      {"nope", {}},
      {"a.txt/*", {}},
      {"/*", {}},  // names here are never rooted
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = Glob(kFS, c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
  Result<std::vector<std::string>> bad = Glob(kFS, "d/[");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().sameAs(ErrBadPattern()));
  // Checked before anything is read: even a pattern that could match nothing.
  EXPECT_FALSE(Glob(kFS, "zz/[").ok());
}

TEST(GenericFSTest, ValidPath) {
  // Only whole elements equal to "." or ".." are refused, so dots inside or at the start of a
  // longer name pass.
  for (const char* ok : {".", "a", "a/b", "a.b/c..d", "..a"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  for (const char* bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "a/../b", ".."}) EXPECT_FALSE(ValidPath(bad)) << bad;
}

TEST(GenericFSTest, PathErrorKeepsItsCause) {
  Error err = PathError("open", "x", ErrNotExist());
  EXPECT_EQ(err.message(), "open x: file does not exist");
  EXPECT_TRUE(Is(err, ErrNotExist()));
  const auto* p = As<PathErrorPayload>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op, "open");
  EXPECT_EQ(p->path, "x");
  // SysError carries a different payload type from PathError, and IsPathError has to recognise
  // both.
  EXPECT_TRUE(IsPathError(SysError("stat", "x", 2)));
  EXPECT_FALSE(IsPathError(Error("plain")));
}

}  // namespace
}  // namespace ferni::lib::fs
