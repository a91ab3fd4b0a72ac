/*
 * Tests the file log writer, largely against real files in temporary directories, by names,
 * contents and permission bits. JSON settings go through load to a FileWriter, whose OpenWriter
 * gives a plain writer or, with rolling on, a RollingWriter. The Rolling fixture sets a manual
 * clock before a writer is opened, so rolls happen at known instants and backup names can be
 * written out in full. Tests of compressed or deleted backups wait for that work before they look
 * at the directory.
 */
#include "modules/logging/file_writer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "lib/time/clock.h"
#include "modules/logging/rolling_writer.h"
#include "modules/logging/test_support.h"

namespace ferni::logging {
namespace {

using namespace ferni::logging::testing;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ferni-filewriter-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The mask drops the file type bits: a regular file of mode 0600 has 0100600 in st_mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted, because directory_iterator gives no fixed order and the tests match whole listings in
// order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const std::string& path) {
  Result<std::string> r = lib::ReadFile(path, 1 << 30);
  return r ? *r : std::string();
}

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string unzstd(const std::string& path) {
  const std::string packed = readAll(path);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::string out;
  char buf[65536];
  // ZSTD_decompressStream advances in.pos itself, so the loop ends once the packed bytes are used
  // up.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    const size_t rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) {
      ADD_FAILURE() << ZSTD_getErrorName(rc);
      break;
    }
    out.append(buf, o.pos);
  }
  ZSTD_freeDCtx(d);
  return out;
}

std::shared_ptr<FileWriter> fileWriter(const std::string& json) {
  return load<FileWriter>("ferni.logging.writers.file", json);
}

Result<WriteCloserPtr> open(const std::string& json) { return fileWriter(json)->OpenWriter(); }

// An Error is true when something went wrong, hence ASSERT_FALSE for success. The digits are
// octal: "644" gives 0644, which is 420 in decimal. The JSON number 644 is refused, and so is
// "0689", since 8 and 9 are not octal digits.
TEST(FileMode, OctalTextBothWays) {
  FileWriter w;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"mode":"644"})", w));
  EXPECT_EQ(w.mode.mode, 0644u);
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"mode":"0644"})", w));
  EXPECT_EQ(w.mode.mode, 0644u);
  Result<std::string> back = lib::json::Marshal(w.mode);
  EXPECT_EQ(*back, R"("0644")");
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"mode":644})", w));
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"mode":"0689"})", w));
}

// The variable has to be set before the load, which replaces the placeholder. The key keeps a
// relative name as written, while String puts the working directory before it. An unset variable
// makes the load fail.
TEST(FileWriter, KeyStringAndPlaceholders) {
  setenv("FERNI_FILEWRITER_TEST_DIR", "/var/log/x", 1);
  auto w = fileWriter(R"({"filename":"{env.FERNI_FILEWRITER_TEST_DIR}/a.log"})");
  EXPECT_EQ(w->filename, "/var/log/x/a.log");
  EXPECT_EQ(w->WriterKey(), "file:/var/log/x/a.log");
  auto rel = fileWriter(R"({"filename":"rel/a.log"})");
  EXPECT_EQ(rel->WriterKey(), "file:rel/a.log");
  EXPECT_EQ(rel->String(), std::filesystem::current_path().string() + "/rel/a.log");
  EXPECT_THAT(loadError("ferni.logging.writers.file", R"({"filename":"{env.FERNI_FILEWRITER_UNSET}"})").message(),
              HasSubstr("invalid filename for log file: evaluated placeholder"));
  unsetenv("FERNI_FILEWRITER_TEST_DIR");
}

TEST(FileWriter, ModesOfFilesAndDirectories) {
  TempDir tmp;
  // A new file: 0600, in directories of 0700.
  ASSERT_TRUE(open(lib::Sprintf(R"({"filename":"%s","roll":false})", tmp / "d/new.log")));
  EXPECT_EQ(modeOf(tmp / "d/new.log"), 0600u);
  EXPECT_EQ(modeOf(tmp / "d"), 0700u);

  // An existing file takes the configured mode.
  ASSERT_FALSE(lib::WriteFile(tmp / "old.log", "x\n", 0600));
  ASSERT_TRUE(open(lib::Sprintf(R"({"filename":"%s","mode":"0640"})", tmp / "old.log")));
  EXPECT_EQ(modeOf(tmp / "old.log"), 0640u);
  EXPECT_EQ(readAll(tmp / "old.log"), "x\n");

  ASSERT_EQ(::mkdir((tmp / "p750").c_str(), 0750), 0);
  ASSERT_TRUE(open(lib::Sprintf(R"({"filename":"%s","dir_mode":"inherit"})", tmp / "p750/a/b/f.log")));
  EXPECT_EQ(modeOf(tmp / "p750/a/b"), 0750u);
  ASSERT_EQ(::mkdir((tmp / "p640").c_str(), 0750), 0);
  // chmod sets the exact bits, which mkdir would pass through the umask. Inheriting 0740 gives
  // 0750: the group may read, so it also gets the execute bit that entering a directory needs.
  ASSERT_EQ(::chmod((tmp / "p640").c_str(), 0740), 0);
  ASSERT_TRUE(open(lib::Sprintf(R"({"filename":"%s","dir_mode":" Inherit "})", tmp / "p640/a/f.log")));
  EXPECT_EQ(modeOf(tmp / "p640/a"), 0750u);

  // from_file adds an execute bit beside each read bit of the file mode: 0644 becomes 0755.
  ASSERT_TRUE(open(lib::Sprintf(R"({"filename":"%s","mode":"0644","dir_mode":"from_file"})", tmp / "ff/f.log")));
  EXPECT_EQ(modeOf(tmp / "ff"), 0755u);
  EXPECT_EQ(modeOf(tmp / "ff/f.log"), 0644u);
  ASSERT_TRUE(open(lib::Sprintf(R"({"filename":"%s","dir_mode":"0750"})", tmp / "oct/f.log")));
  EXPECT_EQ(modeOf(tmp / "oct"), 0750u);

  Result<WriteCloserPtr> bad = open(lib::Sprintf(R"({"filename":"%s","dir_mode":"9"})", tmp / "bad/f.log"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("dir_mode: "));
  // The path runs through a regular file, and the error names that component, not the whole path.
  ASSERT_FALSE(lib::WriteFile(tmp / "plain", "", 0600));
  Result<WriteCloserPtr> under_file =
      open(lib::Sprintf(R"({"filename":"%s","dir_mode":"inherit"})", tmp / "plain/sub/f.log"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "path component " + (tmp / "plain") + " exists and is not a directory");
  Result<WriteCloserPtr> bad_compression =
      open(lib::Sprintf(R"({"filename":"%s","roll_compression":" Brotli "})", tmp / "c.log"));
  ASSERT_FALSE(bad_compression);
  EXPECT_EQ(bad_compression.error().message(), "invalid roll_compression:  Brotli ");
}

TEST(FileWriter, PlainFileSurvivesCloseAndReuse) {
  TempDir tmp;
  Result<WriteCloserPtr> w = open(lib::Sprintf(R"({"filename":"%s","roll":false})", tmp / "p.log"));
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write("one\n"));
  ASSERT_FALSE((*w)->Close());
  // A late writer (a logger still held somewhere) appends on its own.
  ASSERT_FALSE((*w)->Write("two\n"));
  EXPECT_EQ(readAll(tmp / "p.log"), "one\ntwo\n");
}

class Rolling : public ::testing::Test {
 protected:
  // Starts at a real-looking time, so backups are young.
  lib::ManualClock clock_{lib::Time::Date(2024, 3, 5, 10, 10, 0, 0, lib::Location::UTC())};
  // Declared after clock_, so it is built from a live clock and destroyed before it.
  lib::ScopedDefaultClock scoped_{clock_};
  TempDir tmp_;

  // extra is pasted in right after the filename, so it has to start with a comma. The cast needs
  // rolling to be on, which it is when roll is left out.
  std::shared_ptr<RollingWriter> writer(const std::string& extra, const std::string& name = "access.log") {
    Result<WriteCloserPtr> w = open(lib::Sprintf(R"({"filename":"%s"%s})", tmp_ / name, extra));
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return std::dynamic_pointer_cast<RollingWriter>(*w);
  }
};

TEST_F(Rolling, PastTheSizeLimitKeepsCountCompressesAndKeepsModes) {
  // 1 MiB files; each write is a quarter of that, so every fifth write rolls.
  auto w = writer(R"(,"roll_size_mb":1,"roll_keep":2,"roll_keep_days":30)");
  // Each line is 262143 bytes, its number and line end included. Four make 1048572, just under the
  // limit of 1048576, and a fifth does not fit.
  const std::string quarter(256 * 1024 - 1, 'q');
  std::vector<std::string> written;
  for (int i = 0; i < 16; i++) {
    const std::string line = quarter.substr(0, quarter.size() - 4) + lib::Sprintf("%03d\n", i);
    ASSERT_FALSE(w->Write(line));
    written.push_back(line);
    clock_.Advance(lib::kSecond);
  }
  w->waitForCleanupForTest();
  // Rolls after writes 4, 8, 12: three backups, the oldest deleted.
  EXPECT_THAT(entries(tmp_.path()),
              ::testing::ElementsAre("access-2024-03-05T10-10-08.000-size.log.gz",
                                     "access-2024-03-05T10-10-12.000-size.log.gz", "access.log"));
  EXPECT_EQ(gunzip(tmp_ / "access-2024-03-05T10-10-08.000-size.log.gz"),
            written[4] + written[5] + written[6] + written[7]);
  EXPECT_EQ(readAll(tmp_ / "access.log"), written[12] + written[13] + written[14] + written[15]);
  EXPECT_EQ(modeOf(tmp_ / "access.log"), 0600u);
  EXPECT_EQ(modeOf(tmp_ / "access-2024-03-05T10-10-12.000-size.log.gz"), 0600u);
  ASSERT_FALSE(w->Close());
}

// Two writes of 700 KiB exceed 1 MiB together, so the second one rolls. The method name is
// accepted in capitals, and roll_compression none wins over roll_gzip true.
TEST_F(Rolling, ZstdAndUncompressedBackups) {
  auto z = writer(R"(,"roll_size_mb":1,"roll_compression":"ZSTD","mode":"0640")", "z.log");
  auto none = writer(R"(,"roll_size_mb":1,"roll_compression":"none","roll_gzip":true)", "n.log");
  const std::string big(700 * 1024, 'z');
  for (auto& w : {z, none}) {
    ASSERT_FALSE(w->Write(big));
    ASSERT_FALSE(w->Write(big));
    w->waitForCleanupForTest();
  }
  EXPECT_THAT(entries(tmp_.path()), ::testing::ElementsAre("n-2024-03-05T10-10-00.000-size.log", "n.log",
                                                           "z-2024-03-05T10-10-00.000-size.log.zst", "z.log"));
  EXPECT_EQ(unzstd(tmp_ / "z-2024-03-05T10-10-00.000-size.log.zst"), big);
  EXPECT_EQ(modeOf(tmp_ / "z-2024-03-05T10-10-00.000-size.log.zst"), 0640u);
  EXPECT_EQ(modeOf(tmp_ / "z.log"), 0640u);
}

TEST_F(Rolling, LimitsNamesAndReasons) {
  auto w = writer(R"(,"roll_size_mb":1)", "app");
  const std::string too_big(1024 * 1024 + 1, 'x');
  EXPECT_EQ(w->Write(too_big).message(), "write length 1048577 exceeds maximum file size 1048576");

  // An existing file that the first write would fill is rolled before it.
  ASSERT_FALSE(lib::WriteFile(tmp_ / "app", std::string(1024 * 1024 - 10, 'o'), 0600));
  // 1048566 old bytes and 10 new ones come to exactly 1048576: for a file that was already there,
  // reaching the limit is enough to roll.
  ASSERT_FALSE(w->Write(std::string(10, 'n')));
  // A backup of the same name gets a suffix.
  ASSERT_FALSE(w->Write(std::string(1024 * 1024 - 10, 'n')));
  // The clock has not moved between the two rolls, so both ask for the same name and the second
  // gets _1.
  ASSERT_FALSE(w->Write("x"));
  w->waitForCleanupForTest();
  EXPECT_THAT(entries(tmp_.path()),
              ::testing::ElementsAre("app", "app-2024-03-05T10-10-00.000-size.gz", "app-2024-03-05T10-10-00.000-size_1.gz"));
}

TEST_F(Rolling, ByIntervalAndAtMarks) {
  auto interval = writer(R"(,"roll_interval":"1h","roll_compression":"none")", "i.log");
  auto marks = writer(R"(,"roll_minutes":[30,75],"roll_at":["23:59","25:00"],"roll_compression":"none")", "m.log");
  // Minute 30 gives a mark in each of the 24 hours and 23:59 gives one more; minute 75 and the
  // time 25:00 are out of range and dropped without an error.
  EXPECT_THAT(marks->marks().size(), 24u + 1u);
  ASSERT_FALSE(interval->Write("a\n"));
  ASSERT_FALSE(marks->Write("a\n"));
  // The clock jumps past the mark in one step, and the backup carries the time of the roll, 10-35,
  // not that of the mark. For the interval writer only 25 minutes have gone by.
  clock_.Advance(lib::kMinute * 25);  // 10:35, past the 10:30 mark
  ASSERT_FALSE(interval->Write("b\n"));
  ASSERT_FALSE(marks->Write("b\n"));
  ASSERT_FALSE(marks->Write("c\n"));  // one roll per mark
  // The roll comes before the write, so a and b go to the backup and c starts the new file.
  clock_.Advance(lib::kMinute * 40);  // 11:15, an hour after the first open
  ASSERT_FALSE(interval->Write("c\n"));
  EXPECT_THAT(entries(tmp_.path()), ::testing::ElementsAre("i-2024-03-05T11-15-00.000-time.log", "i.log",
                                                           "m-2024-03-05T10-35-00.000-time.log", "m.log"));
  EXPECT_EQ(readAll(tmp_ / "i-2024-03-05T11-15-00.000-time.log"), "a\nb\n");
  EXPECT_EQ(readAll(tmp_ / "m.log"), "b\nc\n");
}

// Time and reason go between stem and extension. parse takes a bare file name and allows for a
// number suffix and a compression ending; an unknown reason, another stem or the live log itself
// yields nothing.
TEST(BackupNames, LayoutsAndParsing) {
  BackupNames names("/var/log/access.log", "", false);
  const lib::Time t = lib::Time::Date(2024, 3, 5, 14, 7, 9, 123'000'000, lib::Location::UTC());
  EXPECT_EQ(names.name(t, "size"), "/var/log/access-2024-03-05T14-07-09.123-size.log");
  std::optional<BackupNames::Parsed> p = names.parse("access-2024-03-05T14-07-09.123-size_3.log.gz");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->compressed);
  EXPECT_EQ(p->time, t);
  EXPECT_FALSE(names.parse("access-2024-03-05T14-07-09.123-other.log"));
  EXPECT_FALSE(names.parse("error-2024-03-05T14-07-09.123-size.log"));
  EXPECT_FALSE(names.parse("access.log"));

  BackupNames custom("/var/log/a.log", "20060102150405", false);
  EXPECT_EQ(custom.layout(), "20060102150405");
  // A layout with just an hour is turned down without an error, and the default takes its place.
  BackupNames rejected("/var/log/a.log", "15h", false);
  EXPECT_EQ(rejected.layout(), BackupNames::kDefaultLayout);
}

TEST_F(Rolling, ConcurrentWritersLoseNothingAcrossRolls) {
  // The 8000 lines of 1005 to 1007 bytes come to about 8 MB, so the file rolls at least seven
  // times while the threads write. roll_keep is far above that, since a deleted backup would look
  // like lost lines.
  auto w = writer(R"(,"roll_size_mb":1,"roll_compression":"none","roll_keep":100)", "busy.log");
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        const std::string line = lib::Sprintf("%d-%d-", t, i) + std::string(1000, 'x') + "\n";
        EXPECT_FALSE(w->Write(line));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  w->waitForCleanupForTest();
  size_t lines = 0;
  for (const std::string& name : entries(tmp_.path())) {
    const std::string text = readAll(tmp_ / name);
    // Testing for room and writing have to be one step; otherwise two threads could both find room
    // and push a file over the limit.
    EXPECT_LE(text.size(), 1024u * 1024u) << name;
    for (std::string_view l : lib::Split(text, "\n")) {
      if (l.empty()) continue;
      // A line cut by a roll or mixed with another thread's would lack its unbroken run of 1000
      // letters at the end.
      EXPECT_TRUE(l.ends_with(std::string(1000, 'x'))) << name;
      lines++;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST_F(Rolling, WritesAfterCloseAppendDirectly) {
  auto w = writer(R"(,"roll_compression":"none")", "late.log");
  ASSERT_FALSE(w->Write("one\n"));
  ASSERT_FALSE(w->Close());
  ASSERT_FALSE(w->Write("two\n"));
  EXPECT_EQ(readAll(tmp_ / "late.log"), "one\ntwo\n");
}

}  // namespace
}  // namespace ferni::logging
