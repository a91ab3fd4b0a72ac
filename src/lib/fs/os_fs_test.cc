/*
 * Runs OsFS against a small real directory tree that SetUp builds under /tmp for each test and
 * TearDown removes. Files are opened through the general File interface, and the optional
 * capabilities are reached by dynamic_cast, as a user of the library would do. Expected error
 * texts contain full paths, so they are put together with path() from the fresh root_. Much of the
 * checking is about the exact error a caller sees.
 */
#include "lib/fs/os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/fs/match.h"
#include "lib/fs/os_file.h"

namespace ferni::lib::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// root/a.txt "hello", root/b.html, root/sub/c.txt, root/link -> a.txt
class OsFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // root_ can be set only afterwards.
    char tmpl[] = "/tmp/ferni-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here and
    // below.
    ASSERT_FALSE(WriteFile(path("a.txt"), "hello", 0644));
    ASSERT_FALSE(WriteFile(path("b.html"), "<p>", 0600));
    ASSERT_FALSE(MkdirAll(path("sub"), 0755));
    ASSERT_FALSE(WriteFile(path("sub/c.txt"), "c", 0644));
    // The target is relative to the link's own directory, so it resolves inside the temporary
    // root.
    ASSERT_EQ(::symlink("a.txt", path("link").c_str()), 0);
    // chmod is not subject to the umask, so the mode checked later is exactly 0640.
    ASSERT_EQ(::chmod(path("a.txt").c_str(), 0640), 0);
    // The first time is for access and the second for modification. They are set after the
    // content, because writing would renew the modification time; the 5 nanoseconds show whether
    // the fraction survives.
    const struct timespec times[2] = {{1000000000, 5}, {1000000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a.txt").c_str(), times, 0), 0);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  static std::vector<std::string> names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const DirEntry& e : entries) out.push_back(e.Name());
    return out;
  }

  std::string root_;
  OsFS fs_;
};

TEST_F(OsFSTest, OpenReadStatClose) {
  Result<std::unique_ptr<File>> f = fs_.Open(path("a.txt"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::string got;
  // Two bytes are fewer than the file holds, so "hello" arrives as 2, 2 and 1 bytes, and then 0
  // marks the end.
  char buf[2];
  for (;;) {
    Result<size_t> n = (*f)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");

  Result<FileInfo> info = (*f)->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "a.txt");
  EXPECT_EQ(info->size, 5);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->Perm(), 0640u);
  EXPECT_EQ(info->mod_time.UnixNano(), 1000000000LL * 1000000000LL + 5);

  EXPECT_FALSE((*f)->Close());
  // The first Close gave up the descriptor, so this one fails without a system call, as does the
  // Read below.
  Error again = (*f)->Close();
  EXPECT_TRUE(Is(again, ErrClosed()));
  EXPECT_EQ(again.message(), "close " + path("a.txt") + ": file already closed");
  Result<size_t> after = (*f)->Read(buf);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(Is(after.error(), ErrClosed()));
}

TEST_F(OsFSTest, MissingNamesAreNotExistErrors) {
  const std::string missing = path("nope");
  Result<std::unique_ptr<File>> f = fs_.Open(missing);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(Is(f.error(), ErrNotExist()));
  EXPECT_TRUE(IsPathError(f.error()));
  EXPECT_EQ(f.error().message(), "open " + missing + ": no such file or directory");

  Result<FileInfo> st = fs_.Stat(missing);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrNotExist()));
  EXPECT_EQ(st.error().message(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(fs_.ReadDir(missing).error(), ErrNotExist()));
  EXPECT_TRUE(Is(fs_.ReadFile(missing, 100).error(), ErrNotExist()));

  // A file below a regular file does not exist either, but the system says
  // "not a directory".
  Result<FileInfo> below = fs_.Stat(path("a.txt/x"));
  ASSERT_FALSE(below.ok());
  EXPECT_FALSE(Is(below.error(), ErrNotExist()));
}

TEST_F(OsFSTest, NamesWithNulBytesAreRefused) {
  // Passed on, the name would be cut at the NUL and open "a.txt".
  const std::string name = path("a.txt") + std::string("\0.png", 5);
  EXPECT_THAT(fs_.Open(name).error().message(), HasSubstr("invalid argument"));
  EXPECT_THAT(fs_.Stat(name).error().message(), HasSubstr("invalid argument"));
  EXPECT_THAT(fs_.ReadFile(name, 100).error().message(), HasSubstr("invalid argument"));
  // Glob differs from the calls above: the name has no pattern characters, the tree says it does
  // not exist, and the outcome is an empty list with no error.
  Result<std::vector<std::string>> g = fs_.Glob(name);
  ASSERT_TRUE(g.ok());
  EXPECT_THAT(*g, IsEmpty());
}

TEST_F(OsFSTest, DirectoryOpenedAndReadAsDirectory) {
  Result<std::unique_ptr<File>> f = fs_.Open(root_);
  ASSERT_TRUE(f.ok());
  Result<FileInfo> info = (*f)->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->name, BaseName(root_));

  char buf[8];
  // A directory can be opened read-only, so the failure shows only when its bytes are read.
  Result<size_t> n = (*f)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "read " + root_ + ": is a directory");

  auto* dir = dynamic_cast<ReadDirFile*>(f->get());
  ASSERT_NE(dir, nullptr);
  std::vector<DirEntry> all;
  for (;;) {
    // Four entries taken by threes come as 3, then 1, and the third call finds nothing and returns
    // ErrEOF().
    Result<std::vector<DirEntry>> part = dir->ReadDir(3);
    if (!part.ok()) {
      EXPECT_TRUE(part.error().sameAs(ErrEOF()));
      break;
    }
    EXPECT_LE(part->size(), 3u);
    for (DirEntry& e : *part) all.push_back(std::move(e));
  }
  // OsFile::ReadDir keeps the order of the directory, so sorting is needed before entries can be
  // picked by index. The ASSERT after it also guards those indexes.
  SortByName(all);
  ASSERT_THAT(names(all), ElementsAre("a.txt", "b.html", "link", "sub"));
  EXPECT_FALSE(all[0].IsDir());
  EXPECT_EQ(all[2].Type(), kModeSymlink);
  EXPECT_TRUE(all[3].IsDir());
  // Entry information is the entry's own, links not followed.
  Result<FileInfo> a = all[0].Info();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size, 5);
  Result<FileInfo> link = all[2].Info();
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->Type(), kModeSymlink);
  EXPECT_EQ(link->name, "link");

  // With n <= 0 at the end: nothing, and no error.
  Result<std::vector<DirEntry>> rest = dir->ReadDir(0);
  ASSERT_TRUE(rest.ok());
  EXPECT_THAT(*rest, IsEmpty());

  Result<std::unique_ptr<File>> plain = fs_.Open(path("a.txt"));
  ASSERT_TRUE(plain.ok());
  // Each OsFile has the ReadDirFile interface, even for a regular file, so the cast succeeds and
  // the error comes from making the directory stream.
  Result<std::vector<DirEntry>> not_dir = dynamic_cast<ReadDirFile&>(**plain).ReadDir(-1);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "readdirent " + path("a.txt") + ": not a directory");
}

TEST_F(OsFSTest, ReadDirIsSortedAndStatFollowsLinks) {
  Result<std::vector<DirEntry>> entries = fs_.ReadDir(root_);
  ASSERT_TRUE(entries.ok());
  EXPECT_THAT(names(*entries), ElementsAre("a.txt", "b.html", "link", "sub"));

  Result<FileInfo> st = fs_.Stat(path("link"));
  ASSERT_TRUE(st.ok());
  // The name is the link's, while type and size are those of a.txt.
  EXPECT_EQ(st->name, "link");
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 5);
  // The trailing slash is passed to the system but left out of the reported name.
  Result<FileInfo> dir = fs_.Stat(path("sub/"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->name, "sub");
  EXPECT_TRUE(dir->IsDir());
}

TEST_F(OsFSTest, ReadFileHonoursLimit) {
  // The limit is inclusive: a file of 5 bytes passes with 5 and fails with 4.
  Result<std::string> exact = fs_.ReadFile(path("a.txt"), 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "hello");
  Result<std::string> over = fs_.ReadFile(path("a.txt"), 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read " + path("a.txt") + ": file is larger than 4 bytes");
}

TEST_F(OsFSTest, SeekReadAtAndDescriptor) {
  Result<std::unique_ptr<File>> f = fs_.Open(path("a.txt"));
  ASSERT_TRUE(f.ok());
  auto* at = dynamic_cast<ReaderAt*>(f->get());
  auto* seeker = dynamic_cast<Seeker*>(f->get());
  auto* native = dynamic_cast<NativeHandle*>(f->get());
  ASSERT_TRUE(at && seeker && native);

  char buf[8];
  // Three bytes from offset 1 of "hello" are "ell".
  Result<size_t> n = at->ReadAt(std::span<char>(buf, 3), 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ell");
  n = at->ReadAt(buf, 3);  // short only at the end
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "lo");
  EXPECT_FALSE(at->ReadAt(buf, -1).ok());

  // Two back from the end of 5 bytes is 3, so the Read below gets the last two letters. It starts
  // at the offset set here, which ReadAt neither uses nor moves.
  Result<int64_t> pos = seeker->Seek(-2, Whence::kEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 3);
  n = (*f)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "lo");

  struct stat st;
  // The descriptor still belongs to the file and is only borrowed here; closing it would pull it
  // from under f.
  ASSERT_EQ(::fstat(native->Fd(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
}

TEST_F(OsFSTest, Glob) {
  auto glob = [&](const std::string& pattern) {
    Result<std::vector<std::string>> got = fs_.Glob(pattern);
    // ASSERT_TRUE returns without a value and cannot be used in a lambda that returns one, so a
    // failure is recorded and an empty list returned.
    EXPECT_TRUE(got.ok()) << pattern;
    return got.ok() ? *got : std::vector<std::string>{};
  };
  EXPECT_THAT(glob(path("*.txt")), ElementsAre(path("a.txt")));
  EXPECT_THAT(glob(path("[ab]*")), ElementsAre(path("a.txt"), path("b.html")));
  // The star also fits a.txt, b.html and link, but none of them is a directory, so they add
  // nothing.
  EXPECT_THAT(glob(path("*/c.txt")), ElementsAre(path("sub/c.txt")));
  EXPECT_THAT(glob(path("s?b/*")), ElementsAre(path("sub/c.txt")));
  EXPECT_THAT(glob(path("sub")), ElementsAre(path("sub")));  // a plain name that exists
  EXPECT_THAT(glob(path("nope")), IsEmpty());
  EXPECT_THAT(glob(path("a.txt/*")), IsEmpty());  // not a directory: nothing
  // A pattern in the first element starts from the root "/".
  std::string from_root = root_;
  // Index 1 is the "t" of "/tmp", so the pattern starts with "/?mp/" and the walk has to list "/"
  // itself.
  from_root[1] = '?';
  EXPECT_THAT(glob(from_root + "/*.html"), ElementsAre(path("b.html")));

  Result<std::vector<std::string>> bad = fs_.Glob(path("[a"));
  // The class is left open, so this is a syntax error and not merely a pattern without matches.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().sameAs(ErrBadPattern()));
}

TEST_F(OsFSTest, GlobRefusesPatternsTooDeepToWalk) {
  std::string pattern;
  // Each element is well-formed by itself, so it is their number that is refused, with the same
  // error as for bad syntax.
  for (int i = 0; i < 10001; ++i) pattern += "*/";
  pattern += "x";
  Result<std::vector<std::string>> got = fs_.Glob(pattern);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().sameAs(ErrBadPattern()));
}

}  // namespace
}  // namespace ferni::lib::fs
