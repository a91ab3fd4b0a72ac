/*
 * Exercises cores through real loggers that write to a MemoryWriter, and compares the lines that
 * arrive. The tests cover level filtering, syncing, error reporting, tees, sampling and the
 * buffering core. Sampler tests install a manual clock as the default first, because the loggers
 * stamp entries with it and the sampler counts by entry time.
 */
#include <gtest/gtest.h>

#include "lib/log/buffer_core.h"
#include "lib/log/core.h"
#include "lib/log/logger.h"
#include "lib/log/test_util.h"
#include "lib/time/clock.h"

namespace ferni::lib::log {
namespace {

// The limit itself is included: warn passes a warn core.
TEST(Core, WritesOnlyFromItsLevelOn) {
  auto out = std::make_shared<MemoryWriter>();
  Logger logger(NewTestCore(out, Level::kWarn));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"warn","msg":"w"})", R"({"level":"error","msg":"e"})"}));
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kFatal));
}

// Calls the core directly, since a logger might act on the severe level. Error is the highest
// level that is not synced, and kDPanic lies above it.
TEST(Core, SyncsEntriesThatMayEndTheProcess) {
  auto out = std::make_shared<MemoryWriter>();
  CorePtr core = NewTestCore(out);
  Entry e;
  e.level = Level::kError;
  ASSERT_TRUE(core->Write(e, {}).ok());
  EXPECT_EQ(out->syncs(), 0);
  e.level = Level::kDPanic;
  ASSERT_TRUE(core->Write(e, {}).ok());
  EXPECT_EQ(out->syncs(), 1);
}

// The failed entry doesn't reach the caller as an error; it leaves one line on the separate error
// output. The search skips the start of that line, which holds the entry's time and so changes
// from run to run.
TEST(Core, WriteFailuresGoToTheErrorOutput) {
  auto out = std::make_shared<MemoryWriter>();
  auto errors = std::make_shared<MemoryWriter>();
  out->setFailing(true);
  LoggerOptions opts;
  opts.error_output = errors;
  Logger logger(NewTestCore(out), opts);
  logger.Info("lost");
  ASSERT_EQ(errors->lines().size(), 1u);
  EXPECT_NE(errors->lines()[0].find(" write error: disk full"), std::string::npos);
}

// With() has to reach both cores, so the context field c appears in both outputs, while the info
// entry stops at the core that starts at error. The tee counts as enabled for debug because one of
// its cores is.
TEST(Tee, EachCoreKeepsItsOwnLevelAndContext) {
  auto debug = std::make_shared<MemoryWriter>();
  auto errors = std::make_shared<MemoryWriter>();
  Logger logger(NewTee({NewTestCore(debug, Level::kDebug), NewTestCore(errors, Level::kError)}));
  Logger child = logger.With(String("c", "1"));
  child.Info("i");
  child.Error("e", Int("n", 2));
  EXPECT_EQ(debug->lines(), (std::vector<std::string>{R"({"level":"info","msg":"i","c":"1"})",
                                                      R"({"level":"error","msg":"e","c":"1","n":2})"}));
  EXPECT_EQ(errors->lines(), (std::vector<std::string>{R"({"level":"error","msg":"e","c":"1","n":2})"}));
  EXPECT_TRUE(logger.Enabled(Level::kDebug));
}

// The first two checks compare pointers: no core gives the shared no-op core, and a single core
// comes back without a wrapper.
TEST(Tee, NoneOneAndNested) {
  EXPECT_EQ(NewTee({}), NopCore());
  auto out = std::make_shared<MemoryWriter>();
  CorePtr one = NewTestCore(out);
  EXPECT_EQ(NewTee({one}), one);
  // A tee inside a tee is flattened: each entry is written once per core.
  CorePtr nested = NewTee({NewTee({one, one}), one});
  Logger(nested).Info("x");
  EXPECT_EQ(out->lines().size(), 3u);
}

// The sampler lets 2 entries through per second and then every third.
TEST(Sampler, FirstThenEveryThereafterPerTick) {
  // Time stands still unless the test advances it, so a burst can't spill into the next tick.
  lib::ManualClock clock(lib::Time::FromUnix(1000));
  lib::ScopedDefaultClock scoped(clock);
  auto out = std::make_shared<MemoryWriter>();
  Logger logger(NewSampler(NewTestCore(out), lib::kSecond, 2, 3));

  auto burst = [&](std::string_view msg, int n) {
    for (int i = 1; i <= n; i++) logger.Info(msg, Int("i", i));
  };
  burst("a", 8);  // 1, 2 pass, then every third after them: 5, 8
  burst("b", 2);  // another message counts apart
  logger.Warn("a");  // and so does another level
  EXPECT_EQ(out->lines(), (std::vector<std::string>{
                              R"({"level":"info","msg":"a","i":1})", R"({"level":"info","msg":"a","i":2})",
                              R"({"level":"info","msg":"a","i":5})", R"({"level":"info","msg":"a","i":8})",
                              R"({"level":"info","msg":"b","i":1})", R"({"level":"info","msg":"b","i":2})",
                              R"({"level":"warn","msg":"a"})"}));

  // A new tick starts the count again.
  out->clear();
  // One full tick later, entries 1 and 2 pass again and 3 is dropped, which gives two lines.
  clock.Advance(lib::kSecond);
  burst("a", 3);
  EXPECT_EQ(out->lines().size(), 2u);

  // Derived loggers share the count.
  out->clear();
  clock.Advance(lib::kSecond);
  // Three loggers send the same message at the same level. With separate counts all three would
  // pass; the shared count stops the third.
  logger.Info("c");
  logger.With(Int("x", 1)).Info("c");
  logger.Named("n").Info("c");
  EXPECT_EQ(out->lines().size(), 2u);
}

// The first entry uses up the allowance, and with no later ones let through, the other four are
// dropped.
TEST(Sampler, ZeroThereafterDropsTheRest) {
  lib::ManualClock clock(lib::Time::FromUnix(1000));
  lib::ScopedDefaultClock scoped(clock);
  auto out = std::make_shared<MemoryWriter>();
  Logger logger(NewSampler(NewTestCore(out, Level::kInfo), lib::kSecond, 1, 0));
  for (int i = 0; i < 5; i++) logger.Info("m");
  logger.Debug("m");  // below the inner level: not counted, not written
  EXPECT_EQ(out->lines().size(), 1u);
}

// Follows entries through a whole buffering cycle: kept, replayed, forgotten, and then the same
// buffer used again.
TEST(BufferCore, KeepsInfoAndAboveAndReplaysInOrder) {
  auto buffer = std::make_shared<BufferCore>(Level::kInfo);
  Logger buffering(buffer);
  // The string is overwritten before the replay, so the old text can only appear if the buffer
  // made its own copy of the field value.
  std::string temp = "a field that goes away";
  buffering.Debug("lost");
  buffering.With(String("ctx", "dropped")).Info("first", String("k", temp));
  temp.assign("overwritten");
  buffering.Named("ignored").Error("second", Int("n", 2));
  EXPECT_EQ(buffer->size(), 2u);

  auto out = std::make_shared<MemoryWriter>();
  // This target starts at error and is saved for the second replay. The first one goes to another
  // logger with the same name that lets info through, so both kept entries show up there.
  Logger target = Logger(NewTestCore(out, Level::kError)).Named("target");
  buffer->FlushTo(Logger(NewTestCore(out)).Named("target"));
  // The target's name replaces "ignored", and the context field ctx is gone, while each entry's
  // own fields remain.
  EXPECT_EQ(out->lines(), (std::vector<std::string>{
                              R"({"level":"info","logger":"target","msg":"first","k":"a field that goes away"})",
                              R"({"level":"error","logger":"target","msg":"second","n":2})"}));
  EXPECT_EQ(buffer->size(), 0u);

  // Entries below the target's level are dropped on replay.
  buffering.Info("info");
  // Two entries are buffered again, but the error-level target takes just this one.
  buffering.Error("error");
  out->clear();
  buffer->FlushTo(target);
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"error","logger":"target","msg":"error"})"}));
}

}  // namespace
}  // namespace ferni::lib::log
