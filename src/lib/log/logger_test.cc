/*
 * Drives loggers and fields end to end and compares the JSON lines that a MemoryWriter collects.
 * Most expectations are complete lines, so a missing, extra or reordered member fails the test.
 * Calls that end the process run as death tests in a child process. The Field tests destroy or
 * overwrite the source values first and log afterwards, which shows who owns the data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/log/logger.h"
#include "lib/log/test_util.h"

namespace ferni::lib::log {
namespace {

// Counts how often it is asked to write itself.
class Counted final : public ObjectMarshaler {
 public:
  // Mutable because MarshalLogObject is const and still has to count.
  mutable std::atomic<int> calls{0};
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    calls++;
    enc.AddBool("ok", true);
    return {};
  }
};

TEST(Logger, NamedJoinsNamesWithDots) {
  auto out = std::make_shared<MemoryWriter>();
  Logger root(NewTestCore(out));
  // The empty name in the middle returns the logger unchanged, so the result has no double dot.
  root.Named("http").Named("").Named("log").Named("access").Info("m");
  root.Info("m");
  root.Named("admin").Info("m");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"info","logger":"http.log.access","msg":"m"})",
                                                    R"({"level":"info","msg":"m"})",
                                                    R"({"level":"info","logger":"admin","msg":"m"})"}));
  EXPECT_EQ(root.Named("a").Named("b").name(), "a.b");
}

TEST(Logger, WithAddsContextInOrder) {
  auto out = std::make_shared<MemoryWriter>();
  Logger root(NewTestCore(out));
  Logger a = root.With(String("a", "1"));
  Logger ab = a.With(Int("b", 2), Bool("c", true));
  // Context comes before the call's own fields, the parent's before the child's: a, then b and c,
  // then own.
  ab.Info("m", String("own", "x"));
  a.Info("m");
  root.Info("m");
  // A list built at run time takes the span overload instead of the variadic one.
  const std::vector<Field> fields = {Int("v1", 1), Int("v2", 2)};
  root.Warn("span", fields);
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"info","msg":"m","a":"1","b":2,"c":true,"own":"x"})",
                                                    R"({"level":"info","msg":"m","a":"1"})",
                                                    R"({"level":"info","msg":"m"})",
                                                    R"({"level":"warn","msg":"span","v1":1,"v2":2})"}));
}

TEST(Logger, ContextIsEncodedOnceAndEntriesOnlyWhenEnabled) {
  auto out = std::make_shared<MemoryWriter>();
  Logger root(NewTestCore(out, Level::kInfo));
  Counted ctx;
  Logger child = root.With(Object("ctx", ctx));
  child.Info("a");
  child.Info("b");
  // Two entries share one encoding of the context; a count of 2 would mean it is marshaled again
  // for each entry.
  EXPECT_EQ(ctx.calls, 1);

  Counted own;
  // Debug is below the core's info level, so the call returns before the object is asked to
  // marshal itself.
  root.Debug("skipped", Object("own", own));
  EXPECT_FALSE(root.Check(Level::kDebug, "skipped"));
  EXPECT_EQ(own.calls, 0);
  if (CheckedEntry ce = root.Check(Level::kInfo, "checked")) ce.Write(Object("own", own));
  EXPECT_EQ(own.calls, 1);
  EXPECT_EQ(out->lines().back(), R"({"level":"info","msg":"checked","own":{"ok":true}})");
}

TEST(Logger, CheckedEntryOutlivesItsLogger) {
  auto out = std::make_shared<MemoryWriter>();
  // The logger is a temporary that dies at the end of this statement; from then on the entry
  // itself keeps the core and the state with the name alive.
  CheckedEntry ce = Logger(NewTestCore(out)).Named("gone").Check(Level::kWarn, "later");
  ASSERT_TRUE(ce);
  ce.Write(Int("n", 1));
  ce.Write(Int("n", 2));  // written once only
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"warn","logger":"gone","msg":"later","n":1})"}));
}

TEST(Logger, CallerAndStackOptions) {
  auto out = std::make_shared<MemoryWriter>();
  LoggerOptions opts;
  opts.add_caller = true;
  opts.stack_level = Level::kError;
  Logger logger(NewTestCore(out), opts);
  // The Info call must stay on the very next line, since its number is compared with the caller in
  // the output.
  const int line = __LINE__ + 1;
  logger.Info("with caller");
  logger.Error("with stack");
  const std::vector<std::string> lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"caller\":\"log/logger_test.cc:" + std::to_string(line) + "\""), std::string::npos)
      << lines[0];
  // Info is below the stack level of kError, so only the second line carries a trace.
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos);
  EXPECT_NE(lines[1].find("\"stacktrace\":\""), std::string::npos) << lines[1];
  // WithOptions replaces the options as a whole instead of merging them, so an empty set turns the
  // caller off again.
  EXPECT_EQ(logger.WithOptions({}).options().add_caller, false);
}

TEST(Logger, NopLoggerWritesNothing) {
  Logger nop;
  // Enabled asks the core alone, so it is false even for kFatal, although a Fatal call still ends
  // the process.
  EXPECT_FALSE(nop.Enabled(Level::kFatal));
  nop.Error("nothing", String("k", "v"));
  EXPECT_TRUE(nop.Sync().ok());
  // A null core is replaced by NopCore(), and the comparison expects the same pointer from each
  // call of it.
  EXPECT_EQ(Logger(nullptr).core(), NopCore());
}

TEST(LoggerDeathTest, PanicAbortsAndFatalExits) {
  auto out = std::make_shared<MemoryWriter>();
  Logger logger(NewTestCore(out));
  // The pattern is matched against what the child process prints to standard error, not against
  // the lines in out.
  EXPECT_DEATH(logger.Panic("boom"), "panic: boom");
  EXPECT_EXIT(logger.Fatal("bye"), testing::ExitedWithCode(1), "");
  // Even a logger that writes nothing ends the process.
  EXPECT_DEATH(Logger().Panic("quiet"), "panic: quiet");
  EXPECT_EXIT(Logger().Fatal("quiet"), testing::ExitedWithCode(1), "");
  // DPanic ends the process only in development mode.
  logger.DPanic("survives");
  // Only one line is here: Panic and Fatal wrote to the child processes' copies of out, which this
  // process never sees.
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"dpanic","msg":"survives"})"}));
  LoggerOptions dev;
  dev.development = true;
  EXPECT_DEATH(logger.WithOptions(dev).DPanic("dev"), "panic: dev");
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  auto out = std::make_shared<MemoryWriter>();
  Logger logger = Logger(NewTestCore(out)).Named("t");
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Logger mine = logger.With(Int("thread", t));
      // Length and letter differ by thread, from 100 times 'a' for thread 0 to 450 times 'h' for
      // thread 7, so lines that were cut or mixed cannot match.
      const std::string payload(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; i++) mine.Info("entry", Int("i", i), String("payload", payload));
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = out->lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next i expected from each thread: threads may interleave in any way, but the lines
  // of one thread must appear in the order 0 to 499.
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    const size_t at = l.find("\"thread\":");
    ASSERT_NE(at, std::string::npos) << l;
    // The searched text is 9 characters long, so the digit stands at at + 9. Reading one digit
    // works only while kThreads is at most 10.
    const int t = l[at + 9] - '0';
    const std::string want = R"({"level":"info","logger":"t","msg":"entry","thread":)" + std::to_string(t) +
                             R"(,"i":)" + std::to_string(next[static_cast<size_t>(t)]++) + R"(,"payload":")" +
                             std::string(100 + t * 50, static_cast<char>('a' + t)) + "\"}";
    ASSERT_EQ(l, want);
  }
}

TEST(Field, OwnedFieldsOutliveWhatTheyCameFrom) {
  class Headers final : public ObjectMarshaler {
   public:
    explicit Headers(const std::vector<std::string>& values) : values_(values) {}
    lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
      return enc.AddArray("Accept", StringArray(values_));
    }

   private:
    // A reference, so the marshaler is usable only while the list lives; Owned must therefore
    // capture the contents and not just the marshaler.
    const std::vector<std::string>& values_;
  };
  std::vector<Field> kept;
  {
    std::string key = "text";
    std::string value = "temporary";
    std::vector<std::string> list = {"x", "y"};
    Headers headers(list);
    lib::Error err = lib::Error("failed");
    kept.push_back(String(key, value).Owned());
    kept.push_back(Strings("list", list).Owned());
    kept.push_back(Object("headers", headers).Owned());
    kept.push_back(NamedError("err", err).Owned());
    // The number needs no copy but the key does, as it points into a local string.
    kept.push_back(Int(key, 5).Owned());
    kept.push_back(kept.front().Owned());  // already owned: shared, not copied
    // Overwriting the sources makes a field that still points at them show X's, instead of passing
    // by luck on memory that was not reused yet.
    key.assign("XXXX");
    value.assign("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    list = {"XXXXXXXXXXXXXXXXXXXXXXX"};
  }
  auto out = std::make_shared<MemoryWriter>();
  Logger(NewTestCore(out)).Info("m", kept);
  // The key "text" appears three times because duplicate keys are written as they come, neither
  // merged nor dropped.
  EXPECT_EQ(out->lines(),
            (std::vector<std::string>{
                R"({"level":"info","msg":"m","text":"temporary","list":["x","y"],"headers":{"Accept":["x","y"]},"err":"failed","text":5,"text":"temporary"})"}));
}

TEST(Field, TemporariesAreKept) {
  std::vector<Field> kept;
  // No Owned call here: a field made from a temporary must keep the value itself. Forty characters
  // exceed the small-string buffers of the common standard libraries, so the text sits on the heap
  // and a dangling view would point at freed memory.
  kept.push_back(String("s", std::string(40, 's')));
  kept.push_back(Strings("l", std::vector<std::string>{std::string(40, 'l')}));
  kept.push_back(Err(lib::Error("owned")));
  auto out = std::make_shared<MemoryWriter>();
  Logger(NewTestCore(out)).Info("m", kept);
  EXPECT_EQ(out->lines()[0], R"({"level":"info","msg":"m","s":")" + std::string(40, 's') + R"(","l":[")" +
                                 std::string(40, 'l') + R"("],"error":"owned"})");
  EXPECT_EQ(kept[1].WithKey("renamed").key(), "renamed");
}

}  // namespace
}  // namespace ferni::lib::log
