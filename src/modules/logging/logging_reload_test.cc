// Logs configured end to end: writer modules of this folder behind the
// configuration's logging, across reloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/logging.h"
#include "ferni/logging_internal.h"
#include "ferni/logging_test_support.h"
#include "ferni/logging_writers.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/test_util.h"
#include "modules/logging/encoders.h"

namespace ferni::logging {
namespace {

using ::testing::ElementsAre;

using Loaded = ::ferni::testing::LoadedLogging;
Loaded load(std::string_view logging_json) { return ::ferni::testing::loadLogging(logging_json); }

// Gives each test its own folder and puts the process-wide default logger back afterwards, since
// loading a configuration replaces it.
class LoggingReload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed, so that the results don't depend on whether the tests run in a terminal.
    SetStderrIsTerminalForTest(0);
    char tmpl[] = "/tmp/ferni-logreload-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Taken before a test loads anything, so that TearDown can reinstall the logger that was in
    // place.
    previous_ = {std::const_pointer_cast<CustomLog>(DefaultLog()), Log()};
  }
  void TearDown() override {
    // Put back before the folder is removed, so the default logger no longer leads to a file in
    // it.
    logging_internal::installDefault(previous_, {}).pin.Release();
    std::filesystem::remove_all(dir_);
    SetStderrIsTerminalForTest(-1);
  }

  // A log writing JSON lines without times to a file of the test's folder.
  std::string fileLog(std::string_view name, std::string_view writer_extra = "", std::string_view log_extra = "") {
    // Both extras are pasted right behind a finished JSON member, so a non-empty one has to start
    // with a comma, as in ,"roll_size_mb":5.
    return lib::Sprintf(
        R"({"writer":{"output":"file","filename":"%s/%s"%s},"encoder":{"format":"json","time_key":""}%s})", dir_,
        name, writer_extra, log_extra);
  }
  std::vector<std::string> lines(std::string_view name) {
    Result<std::string> text = lib::ReadFile(dir_ + "/" + std::string(name), 1 << 20);
    std::vector<std::string> out;
    // A missing or unreadable file gives an empty list, which fails the caller's ElementsAre
    // instead of crashing the test.
    if (!text) return out;
    for (std::string_view l : lib::Split(*text, "\n"))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }

  std::string dir_;
  logging_internal::DefaultCustomLog previous_;
};

TEST_F(LoggingReload, FileWriterIsSharedAndNothingIsLostOrDoubled) {
  const std::string first_settings = R"(,"roll_size_mb":1,"roll_compression":"none")";
  Loaded first = load(R"({"logs":{"default":)" + fileLog("app.log", first_settings) + "}}");
  ASSERT_FALSE(first.err) << first.err.message();
  Log().Info("one");

  // The next configuration asks for other settings of the same file: it
  // gets the writer already open, settings and all.
  Loaded second = load(R"({"logs":{"default":)" + fileLog("app.log", R"(,"roll_size_mb":5)") + "}}");
  ASSERT_FALSE(second.err) << second.err.message();
  // Unloaded only after the second load, so there is no moment at which no configuration uses the
  // file writer.
  first.unload();
  // The second configuration and its default logger hold the writer.
  EXPECT_EQ(LogWriterPool().References("file:" + dir_ + "/app.log").first, 2);
  Log().Info("two");
  // Each big line is a little over 716,800 bytes. One fits under 1 MiB (1,048,576), but two come
  // to more than 1,433,600, so the second forces the roll; with the second configuration's size of
  // 5 nothing would roll.
  const std::string big(700 * 1024, 'b');
  Log().Info(big);
  Log().Info(big);  // past 1 MiB: rolled, by the first configuration's setting
  Log().Info("three");

  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name != "app.log") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u);
  const std::string big_line = R"({"level":"info","msg":")" + big + R"("})";
  // The backup holds entries logged under both configurations, in order, and the new file begins
  // with the line that no longer fitted, so each entry is found exactly once.
  EXPECT_THAT(lines(backups[0]),
              ElementsAre(R"({"level":"info","msg":"one"})", R"({"level":"info","msg":"two"})", big_line));
  EXPECT_THAT(lines("app.log"), ElementsAre(big_line, R"({"level":"info","msg":"three"})"));
  second.unload();
}

TEST_F(LoggingReload, RedirectedDefaultLoggerNamesTheFile) {
  auto plain = std::make_shared<lib::log::MemoryWriter>();
  Loaded stderr_default = load("{}");
  ASSERT_FALSE(stderr_default.err);
  // Catch what the old default logger says.
  logging_internal::installDefault(
      {std::const_pointer_cast<CustomLog>(DefaultLog()), lib::log::Logger(lib::log::NewTestCore(plain))}, {});
  // Loading a configuration whose default log goes elsewhere makes the logger being replaced
  // announce it, here into plain. The CustomLog was kept when that logger was installed, so the
  // message still names stderr as the source.
  Loaded to_file = load(R"({"logs":{"default":)" + fileLog("d.log") + "}}");
  ASSERT_FALSE(to_file.err);
  EXPECT_THAT(plain->lines(), ElementsAre(lib::Sprintf(
                                  R"({"level":"info","msg":"redirected default logger","from":"stderr","to":"%s/d.log"})",
                                  dir_)));
  stderr_default.unload();
  to_file.unload();
}

TEST_F(LoggingReload, ModuleLoggersAndTheMockCore) {
  // The default log has no include list and takes both entries, while access takes just the one
  // named http.log.access. Choosing the mock core for access must not keep its entries from the
  // file.
  Loaded l = load(R"({"logs":{"default":)" + fileLog("d.log") + R"(,"access":)" +
                  fileLog("access.log", "", R"(,"include":["http.log.access"],"core":{"module":"mock"})") + "}}");
  ASSERT_FALSE(l.err) << l.err.message();
  // Only the ID matters here: it becomes the logger's name, "http".
  struct Http final : Module {
    ModuleInfo FerniModule() const override {
      ModuleInfo info;
      info.ID = "http";
      return info;
    }
  } http;
  lib::log::Logger logger = l.cfg->logging->Logger(&http);
  logger.Info("server message");
  // Named joins with a dot, so "http" and "log.access" give "http.log.access", the very name in
  // the include list.
  logger.Named("log.access").Info("handled request");
  EXPECT_THAT(lines("access.log"), ElementsAre(R"({"level":"info","logger":"http.log.access","msg":"handled request"})"));
  EXPECT_THAT(lines("d.log"), ElementsAre(R"({"level":"info","logger":"http","msg":"server message"})",
                                          R"({"level":"info","logger":"http.log.access","msg":"handled request"})"));
  l.unload();
}

}  // namespace
}  // namespace ferni::logging
