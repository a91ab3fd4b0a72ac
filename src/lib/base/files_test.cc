/*
 * Exercises whole-file writes, atomic replacement, directory creation, bounded reads and lexical
 * path cleaning, the file parts against a real file system. The file tests share a fixture that
 * gives each one a new temporary directory and removes it afterwards, so they can list its entries
 * exactly. An Error is true when it is set, so ASSERT_FALSE around a call means that the call
 * succeeded. The stale-file test needs its order: leftovers and a locked write are set up first,
 * one write triggers the cleanup, then the locked write commits.
 */
#include "lib/base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace ferni::lib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a mutable string;
    // dir_ takes the finished name only after the call succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The names are sorted because directory iteration has no specified order and the tests compare
  // whole lists.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FilesTest, WriteFileAtomicCreatesAndReplaces) {
  std::string target = path("state.json");
  ASSERT_FALSE(WriteFileAtomic(target, "first", 0600));
  EXPECT_EQ(*ReadFile(target, 100), "first");
  EXPECT_EQ(modeOf(target), 0600u);

  ASSERT_FALSE(WriteFileAtomic(target, "second, longer", 0600));
  EXPECT_EQ(*ReadFile(target, 100), "second, longer");
  ASSERT_FALSE(WriteFileAtomic(target, "", 0600));
  EXPECT_EQ(*ReadFile(target, 100), "");
  EXPECT_THAT(entries(), ElementsAre("state.json"));  // no temporary file left behind
}

TEST_F(FilesTest, WriteFileAtomicFailureKeepsOldContent) {
  std::string target = path("state.json");
  ASSERT_FALSE(WriteFileAtomic(target, "old", 0600));
  // In a child process, a file size limit makes the write of the new
  // content fail half way.
  auto writeUnderSizeLimit = [&] {
    // By default SIGXFSZ kills the process at the size limit. Ignored, it lets the write fail with
    // an error that WriteFileAtomic can return.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    // The limit of 4096 bytes lies below the 100000 bytes to be written, so some content can reach
    // the temporary file before the failure.
    lim.rlim_cur = lim.rlim_max = 4096;
    setrlimit(RLIMIT_FSIZE, &lim);
    Error err = WriteFileAtomic(target, std::string(100000, 'x'), 0600);
    // Status 0 stands for the expected outcome, an error from the write step; success or an error
    // from another step gives 1.
    std::exit(err && err.message().starts_with("write ") ? 0 : 1);
  };
  // EXPECT_EXIT runs the statement in a child process, so neither the lowered limit nor the
  // ignored signal reaches the other tests. The directory is shared, so the parent can inspect
  // what the child left.
  EXPECT_EXIT(writeUnderSizeLimit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(*ReadFile(target, 100), "old");
  EXPECT_THAT(entries(), ElementsAre("state.json"));

  Error missing_dir = WriteFileAtomic(path("nodir/state.json"), "x", 0600);
  EXPECT_TRUE(Is(missing_dir, ErrNotExist())) << missing_dir.message();
  // A path ending in a slash names no file to replace, so this must fail.
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/", "x", 0600));
}

// What an interrupted write leaves behind goes at the next successful write
// of the same target; anything else, and a write still in progress, stays.
TEST_F(FilesTest, WriteFileAtomicRemovesStaleTemporaryFiles) {
  const std::string target = path("autosave.json");
  // Makes a file whose access and modification times are 1000 seconds after the epoch, old enough
  // that its age never protects it from the cleanup.
  auto makeOld = [&](const std::string& name) {
    ASSERT_FALSE(WriteFile(path(name), "partial", 0600));
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  };
  makeOld(".autosave.json.0123456789abcdef.tmp");  // stale: goes
  makeOld(".autosave.json.fedcba9876543210.tmp");  // stale: goes
  // Each name breaks the temporary name pattern in one way: upper-case digits, too few digits,
  // something after the suffix, no leading dot, or another target. All are old, so only the name
  // can save them.
  const std::string kept[] = {
      ".autosave.json.0123456789ABCDEF.tmp",  // not our digits
      ".autosave.json.0123.tmp",
      ".autosave.json.0123456789abcdef.tmp.bak",
      "autosave.json.0123456789abcdef.tmp",
      ".other.json.0123456789abcdef.tmp",
      ".autosave.json.1111111111111111.tmp.d",
  };
  for (const std::string& name : kept) makeOld(name);
  // The name matches, but a directory is not a regular file and must stay.
  ASSERT_EQ(mkdir(path(".autosave.json.2222222222222222.tmp").c_str(), 0700), 0);
  makeOld("linked");
  // The link has a matching name and points to an old regular file. Both must stay, which shows
  // that the link itself is judged and not what it points to.
  ASSERT_EQ(symlink("linked", path(".autosave.json.3333333333333333.tmp").c_str()), 0);
  // Fresh, or locked by a write in progress: not stale.
  ASSERT_FALSE(WriteFile(path(".autosave.json.4444444444444444.tmp"), "", 0600));
  Result<AtomicFile> in_progress = AtomicFile::Create(target, 0600);
  ASSERT_TRUE(in_progress.ok());
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  // Backdating the open file leaves its lock as the only thing that tells it from a leftover.
  ASSERT_EQ(futimens(in_progress->fd(), times), 0);

  ASSERT_FALSE(WriteFileAtomic(target, "{}", 0600));
  EXPECT_EQ(*ReadFile(target, 100), "{}");
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  for (std::string name : {".autosave.json.2222222222222222.tmp", "linked", ".autosave.json.3333333333333333.tmp",
                           ".autosave.json.4444444444444444.tmp", "autosave.json"})
    expected.push_back(name);
  // tempPath() starts with dir_ and a slash; skipping dir_.size() + 1 characters leaves the bare
  // name that entries() reports.
  expected.push_back(in_progress->tempPath().substr(dir_.size() + 1));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);

  // The write in progress still completes.
  ASSERT_FALSE(in_progress->Write("{\"later\":1}"));
  ASSERT_FALSE(in_progress->Commit());
  // The last Commit wins: the content begun earlier replaces the "{}" written in between.
  EXPECT_EQ(*ReadFile(target, 100), "{\"later\":1}");
}

TEST_F(FilesTest, WriteFileTruncates) {
  std::string target = path("plain");
  ASSERT_FALSE(WriteFile(target, "long content", 0644));
  ASSERT_FALSE(WriteFile(target, "short", 0644));
  EXPECT_EQ(*ReadFile(target, 100), "short");
  Error err = WriteFile(path("nodir/plain"), "x", 0644);
  EXPECT_TRUE(Is(err, ErrNotExist()));
  EXPECT_THAT(err.message(), HasSubstr("open " + path("nodir/plain") + ": "));
}

TEST_F(FilesTest, MkdirAll) {
  std::string nested = path("a/b/c");
  ASSERT_FALSE(MkdirAll(nested, 0700));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_FALSE(MkdirAll(nested, 0700));         // already there
  EXPECT_FALSE(MkdirAll(path("a//b/d/"), 0700));  // doubled and trailing slashes
  EXPECT_TRUE(FileExists(path("a/b/d")));

  ASSERT_FALSE(WriteFile(path("file"), "x", 0600));
  Error err = MkdirAll(path("file"), 0700);
  EXPECT_THAT(err.message(), HasSubstr("mkdir " + path("file") + ": "));
  // The error names the ancestor that is in the way, not the whole requested path.
  err = MkdirAll(path("file/sub/dir"), 0700);
  EXPECT_THAT(err.message(), HasSubstr("mkdir " + path("file") + ": "));
}

TEST_F(FilesTest, ReadFileIsBounded) {
  std::string target = path("data");
  ASSERT_FALSE(WriteFile(target, "0123456789", 0600));
  EXPECT_EQ(*ReadFile(target, 10), "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, rather than being
  // cut short.
  Result<std::string> too_big = ReadFile(target, 9);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "read " + target + ": file is larger than 9 bytes");
  ASSERT_NE(As<SysErrorPayload>(too_big.error()), nullptr);
  EXPECT_EQ(As<SysErrorPayload>(too_big.error())->code, EFBIG);

  // Files that report no size are read to their end, and bounded too.
  Result<std::string> status = ReadFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  EXPECT_THAT(*status, HasSubstr("Name:"));
  EXPECT_FALSE(ReadFile("/proc/self/status", 10).ok());

  Result<std::string> missing = ReadFile(path("missing"), 10);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  EXPECT_FALSE(ReadFile(dir_, 10).ok());  // a directory
  EXPECT_FALSE(FileExists(path("missing")));
  EXPECT_TRUE(FileExists(target));
}

TEST(PathTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"a//b/../c/.", "a/c"},
      {"..a/b", "..a/b"},
      {"a/...", "a/..."},
      // names that only look like dot elements, and slashes alone to drop
      {"/.hidden", "/.hidden"},
      {"/a/.b/", "/a/.b"},
      {"/a..b/c.", "/a..b/c."},
      {".a/..b", ".a/..b"},
      {"//index.php", "/index.php"},
      {"/a//./b", "/a/b"},
      {"/.", "/"},
      {"//", "/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // The old content shows that CleanPathInto replaces its output instead of appending to it.
    std::string out = "stale";
    CleanPathInto(in, out);
    EXPECT_EQ(out, want) << in;
    // The result may view either the input or scratch, so both must outlive the comparison.
    std::string scratch;
    EXPECT_EQ(CleanedPath(in, scratch), want) << in;
  }
}

TEST(PathTest, PathJoin) {
  EXPECT_EQ(PathJoin("a", "b", "c"), "a/b/c");
  EXPECT_EQ(PathJoin("a", "", "c"), "a/c");
  // With nothing to join the result stays empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(PathJoin("", ""), "");
  EXPECT_EQ(PathJoin("", "a"), "a");
  // Joining gives "//a/../b" first; cleaning then merges the slashes and removes "a/..".
  EXPECT_EQ(PathJoin("/", "a/../b"), "/b");
  EXPECT_EQ(PathJoin(std::string("a/"), std::string_view("/b/")), "a/b");
}

TEST_F(FilesTest, PathsWithNulAreRefused) {
  // The explicit length of 4 keeps the NUL and the "b" after it; without it the string would end
  // at "/a".
  const std::string with_nul = dir_ + std::string("/a\0b", 4);
  for (Error err : {WriteFile(with_nul, "x", 0600), WriteFileAtomic(with_nul, "x", 0600), MkdirAll(with_nul, 0700),
                    ReadFile(with_nul, 10).error()})
    EXPECT_TRUE(err) << "a path with NUL must fail";
  EXPECT_FALSE(FileExists(with_nul));
  EXPECT_FALSE(FileExists(dir_ + "/a"));  // nothing was created under the shorter name
}

}  // namespace
}  // namespace ferni::lib
