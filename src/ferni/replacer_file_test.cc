/*
 * Checks file.PATH placeholders against real files, devices and FIFOs through Replacer, and drives
 * the per-call FileCache directly with a lookup that logs what it is asked. The fixture makes a
 * temporary directory and installs a reporter that collects read failures. That reporter is a
 * process-wide function pointer with no room for state, so it reaches the running test's reports_
 * through the global g_reports. SetUp and TearDown must therefore stay paired, or failures would
 * be recorded into a destroyed fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ferni/replacer.h"
#include "ferni/replacer_internal.h"
#include "lib/base/files.h"

namespace ferni {
namespace {

// Owns its strings: FilePlaceholder passes the working directory as a temporary, so a stored view
// would dangle once the reporter returns.
struct Report {
  std::string file, working_dir, error;
};
std::vector<Report>* g_reports = nullptr;

void recordReport(std::string_view file, std::string_view working_dir, const lib::Error& err) {
  if (g_reports) g_reports->push_back({std::string(file), std::string(working_dir), err.message()});
}

class FilePlaceholderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferni-replacer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    g_reports = &reports_;
    // Installed after g_reports is set, so a failure reported from here on has somewhere to go;
    // TearDown undoes the two in reverse.
    previous_ = SetFileReadFailureReporter(&recordReport);
  }
  void TearDown() override {
    SetFileReadFailureReporter(previous_);
    g_reports = nullptr;
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot be used
    // in a function that returns a string.
    EXPECT_FALSE(lib::WriteFile(path, content, 0600));
    return path;
  }

  std::string dir_;
  std::vector<Report> reports_;
  FileReadFailureReporter previous_ = nullptr;
};

TEST_F(FilePlaceholderTest, TrailingLineEnd) {
  struct Case {
    std::string content, want;
  };
  // At most one LF and then one CR are dropped, in that order. "motd\r\n" loses both; "motd\n\r"
  // ends in CR, so the LF test fails, the CR goes and the LF before it stays.
  const std::vector<Case> cases = {
      {"motd", "motd"},     {"motd\n", "motd"}, {"motd\r\n", "motd"}, {"motd\n\n", "motd\n"},
      {"motd\n\r", "motd\n"}, {"\r", ""},       {"a\nb\n", "a\nb"},
  };
  Replacer repl;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = write("f" + std::to_string(i), cases[i].content);
    EXPECT_EQ(repl.GetString("file." + path).value(), cases[i].want) << i;
    EXPECT_EQ(repl.ReplaceAll("<{file." + path + "}>", ""), "<" + cases[i].want + ">") << i;
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FilePlaceholderTest, RelativePathIsFromWorkingDirectory) {
  write("rel.txt", "relative\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto v = Replacer().GetString("file.rel.txt");
  // Goes back before the value is checked, so a wrong value does not leave later tests in the
  // temporary directory.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(v.value(), "relative");
}

TEST_F(FilePlaceholderTest, LargeFileIsCutAtTheLimit) {
  std::string big(2 << 20, 'x');
  // Puts a changing letter at the start of each 4096-byte block, so that a block read twice or out
  // of place would show; a file of x alone would hide it.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  const std::string path = write("big", big);
  auto v = Replacer().Get("file." + path);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text(), big.substr(0, replacer_internal::kMaxFileRead));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(FilePlaceholderTest, EndlessDeviceIsBounded) {
  // The device is not a regular file, so the buffer starts at 4096 bytes and doubles as it fills.
  // No end of file comes; reading stops when the buffer holds kMaxFileRead bytes.
  auto v = Replacer().Get("file./dev/zero");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->text().size(), replacer_internal::kMaxFileRead);
}

TEST_F(FilePlaceholderTest, FifoWithoutWriterDoesNotHang) {
  const std::string path = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The non-blocking open succeeds at once, and reading a FIFO that has no writer gives end of
  // file. The content is thus empty, not an error, and "-" takes its place.
  EXPECT_EQ(Replacer().ReplaceKnown("[{file." + path + "}]", "-"), "[-]");
}

TEST_F(FilePlaceholderTest, UnreadableFileIsEmptyAndReportedOncePerCall) {
  const std::string missing = dir_ + "/missing";
  Replacer repl;

  auto v = repl.Get("file." + missing);
  ASSERT_TRUE(v.has_value());
  // Known but null: an unreadable file still has an answer, so has_value() is true, unlike for a
  // name that no provider knows.
  EXPECT_TRUE(v->IsNull());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].file, missing);
  char wd[4096];
  ASSERT_NE(getcwd(wd, sizeof wd), nullptr);
  EXPECT_EQ(reports_[0].working_dir, wd);
  EXPECT_NE(reports_[0].error.find("no such file"), std::string::npos) << reports_[0].error;

  reports_.clear();
  const std::string ph = "{file." + missing + "}";
  // Three uses in one call give one report, since the cache remembers the null result as well as
  // texts.
  EXPECT_EQ(repl.ReplaceKnown(ph + ph + "x" + ph, "-"), "--x-");
  EXPECT_EQ(reports_.size(), 1u);

  reports_.clear();
  auto r = repl.ReplaceOrErr(ph, true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "evaluated placeholder " + ph + " is empty");
  EXPECT_EQ(reports_.size(), 1u);

  // A directory opens but cannot be read; a NUL in the path is refused.
  reports_.clear();
  EXPECT_EQ(repl.ReplaceAll("{file." + dir_ + "}", "-"), "-");
  // The explicit length 4 keeps the NUL and the y; built from the literal alone, the string would
  // end at "/x".
  EXPECT_EQ(repl.ReplaceAll(std::string("{file.") + dir_ + std::string("/x\0y", 4) + "}", "-"), "-");
  EXPECT_EQ(reports_.size(), 2u);
}

// Each read of this file gives another text, which shows when it is read.
constexpr const char* kFreshEachRead = "/proc/sys/kernel/random/uuid";

TEST_F(FilePlaceholderTest, ReadOncePerCall) {
  if (access(kFreshEachRead, R_OK) != 0) GTEST_SKIP() << "no " << kFreshEachRead;
  const std::string ph = std::string("{file.") + kFreshEachRead + "}";
  Replacer repl;
  const std::string twice = repl.ReplaceAll(ph + "|" + ph, "");
  const size_t bar = twice.find('|');
  ASSERT_NE(bar, std::string::npos);
  // The second half comes from the cache of this call; a second read would have given another
  // UUID.
  EXPECT_EQ(twice.substr(0, bar), twice.substr(bar + 1));
  // A UUID is 36 characters once its line end is dropped; two of them and the bar make 73.
  EXPECT_EQ(twice.size(), 36 * 2 + 1);
  // The next call reads again.
  EXPECT_NE(repl.ReplaceAll(ph, ""), twice.substr(0, bar));
  // So does each Get.
  EXPECT_NE(repl.GetString(std::string("file.") + kFreshEachRead), repl.GetString(std::string("file.") + kFreshEachRead));
}

// Calls FileCache::get without any files. The asked list shows whether a value was remembered (no
// new entry) or looked up again.
TEST(FileCacheTest, RemembersAndEvictsLeastRecentlyUsed) {
  using replacer_internal::FileCache;
  const size_t third = 3 << 20;  // three of these exceed the cache
  std::vector<std::string> asked;
  auto lookup = [&](std::string_view name) -> std::optional<PlaceholderValue> {
    asked.emplace_back(name);
    if (name == "unknown") return std::nullopt;
    if (name == "null") return PlaceholderValue();
    if (name == "empty") return PlaceholderValue("");
    if (name == "number") return PlaceholderValue(7);
    if (name == "huge") return PlaceholderValue(std::string(FileCache::kMaxCached + 1, 'h'));
    return PlaceholderValue(std::string(third, name[0]));
  };
  FileCache cache;
  // Receives the values that the cache does not keep, so it must live as long as the pointer
  // returned by get is in use.
  PlaceholderValue holder;
  auto get = [&](std::string_view name) -> std::string {
    // One character tells the texts apart and keeps a failure message from printing megabytes.
    const PlaceholderValue* v = cache.get(name, holder, lookup);
    return v ? ToString(*v).substr(0, 1) : "<unknown>";
  };
  auto askedFor = [&](std::string_view name) { return std::count(asked.begin(), asked.end(), name); };

  // Remembered: empty and null results, and texts; not: unknown names, other types, huge texts.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get("unknown"), "<unknown>");
    EXPECT_EQ(get("null"), "");
    EXPECT_EQ(get("empty"), "");
    EXPECT_EQ(get("number"), "7");
    EXPECT_EQ(get("huge"), "h");
  }
  // Two rounds ran, so 1 means remembered and 2 means asked again. The huge text is one byte over
  // kMaxCached and stays in holder without evicting others.
  EXPECT_EQ(askedFor("unknown"), 2);
  EXPECT_EQ(askedFor("null"), 1);
  EXPECT_EQ(askedFor("empty"), 1);
  EXPECT_EQ(askedFor("number"), 2);
  EXPECT_EQ(askedFor("huge"), 2);

  EXPECT_EQ(get("a"), "a");
  EXPECT_EQ(get("b"), "b");
  EXPECT_EQ(get("a"), "a");  // a is now the most recently used
  EXPECT_EQ(get("c"), "c");  // 9 MiB: b goes
  EXPECT_EQ(get("a"), "a");
  EXPECT_EQ(get("b"), "b");  // read again; c goes (a was used after it)
  EXPECT_EQ(get("a"), "a");
  EXPECT_EQ(askedFor("a"), 1);
  EXPECT_EQ(askedFor("b"), 2);
  // c was dropped when b came back, so it is asked a second time; b is now the least recently used
  // and makes room.
  EXPECT_EQ(get("c"), "c");
  EXPECT_EQ(askedFor("c"), 2);
}

}  // namespace
}  // namespace ferni
