/*
 * Checks the swapping and start-up buffering of the default logger, and the route from plain text
 * lines into log entries. These tests change process-wide state, so the fixture saves the default
 * logger before each one and puts it back afterwards. Memory writers stand at each possible
 * destination, which shows both where an entry went and where it did not.
 */
#include <gtest/gtest.h>

#include "lib/log/default_logger.h"
#include "lib/log/plain_log.h"
#include "lib/log/test_util.h"

namespace ferni::lib::log {
namespace {

// Restores the process-wide loggers after each test.
class DefaultLoggerTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = Log(); }
  void TearDown() override {
    // Dropping the test's loggers here also keeps later tests from writing into its memory
    // writers.
    ReplaceDefaultLogger(saved_);
    RedirectPlainLog(saved_);
  }

 private:
  Logger saved_;
};

// Swapping affects later Log() calls and leaves loggers already handed out alone.
TEST_F(DefaultLoggerTest, ReplaceReturnsTheOldLogger) {
  auto first = std::make_shared<MemoryWriter>();
  auto second = std::make_shared<MemoryWriter>();
  ReplaceDefaultLogger(Logger(NewTestCore(first)));
  Log().Info("one");
  Logger old = ReplaceDefaultLogger(Logger(NewTestCore(second)));
  Log().Info("two");
  old.Info("three");  // a kept logger goes on writing where it did
  EXPECT_EQ(first->lines(), (std::vector<std::string>{R"({"level":"info","msg":"one"})",
                                                      R"({"level":"info","msg":"three"})"}));
  EXPECT_EQ(second->lines(), (std::vector<std::string>{R"({"level":"info","msg":"two"})"}));
}

// Walks through a start-up: an initial logger, buffering, then the configured logger taking over.
TEST_F(DefaultLoggerTest, BufferingUntilTheRealLoggerIsThere) {
  auto initial = std::make_shared<MemoryWriter>();
  ReplaceDefaultLogger(Logger(NewTestCore(initial)));
  BufferedDefault b = BufferDefaultLogger();
  Log().Debug("lost: below info");
  // The context field is lost because the buffer ignores With(), but port belongs to the entry
  // itself and survives the replay.
  Log().With(String("ctx", "lost")).Info("started", Int("port", 80));
  // The returned logger and Log() feed the same buffer, hence the size of 2 below.
  b.buffering.Warn("careful");
  EXPECT_EQ(initial->text(), "");
  EXPECT_EQ(b.buffer->size(), 2u);

  auto configured = std::make_shared<MemoryWriter>();
  Logger real = Logger(NewTestCore(configured)).Named("default");
  // The replay gives both entries the name "default", which they did not have when they were
  // logged.
  EXPECT_TRUE(UnbufferDefaultLogger(real));
  EXPECT_EQ(configured->lines(), (std::vector<std::string>{R"({"level":"info","logger":"default","msg":"started","port":80})",
                                                           R"({"level":"warn","logger":"default","msg":"careful"})"}));
  // The buffer is replayed once; afterwards there is nothing to unbuffer.
  EXPECT_FALSE(UnbufferDefaultLogger(b.previous));
  // The refused second call must have left the configured logger in place, so this entry goes
  // straight to it and the initial writer stays empty.
  Log().Info("direct");
  EXPECT_EQ(configured->lines().back(), R"({"level":"info","logger":"default","msg":"direct"})");
  EXPECT_EQ(initial->text(), "");
}

// A level word inside the text is not interpreted: both [ERROR] and [WARNING] lines arrive at info
// level with the word still in the message. Outer blanks and the final newline are removed.
TEST_F(DefaultLoggerTest, PlainLinesBecomeInfoEntries) {
  auto def = std::make_shared<MemoryWriter>();
  ReplaceDefaultLogger(Logger(NewTestCore(def)));
  RedirectPlainLog(Log());
  PlainLog("  [ERROR] stop http: closed\n");

  auto sink = std::make_shared<MemoryWriter>();
  // From here plain lines go to the sink, while the default logger is unchanged.
  RedirectPlainLog(Logger(NewTestCore(sink)).Named("sink"));
  PlainLog("[WARNING] to the sink\n");
  // The writer uses the logger it was given, not the redirected one, so its line carries the name
  // "stdlib".
  PlainLogWriter writer(Logger(NewTestCore(sink)).Named("stdlib"));
  ASSERT_TRUE(writer.Write("http: TLS handshake error\n").ok());

  EXPECT_EQ(def->lines(), (std::vector<std::string>{R"({"level":"info","msg":"[ERROR] stop http: closed"})"}));
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{R"({"level":"info","logger":"sink","msg":"[WARNING] to the sink"})",
                                                     R"({"level":"info","logger":"stdlib","msg":"http: TLS handshake error"})"}));
}

}  // namespace
}  // namespace ferni::lib::log
