/*
 * Exercises how a configuration's logging is opened, written to and unloaded, by loading small
 * JSON configurations and reading back what reached in-memory sinks. A log call passes the
 * configured level, sampling and name rules and ends in a MemWriter, which finds its MemSink by
 * key, so a test can take hold of the sink before the load and compare lines afterwards. The
 * sinks, the default logger, the plain log and the terminal override are process-wide state, which
 * the LoggingTest fixture renews or restores around its tests. Level parsing, name matching,
 * standard writers and marshalers are tested without loading a configuration.
 */
#include "ferni/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/logging_internal.h"
#include "ferni/logging_marshalers.h"
#include "ferni/logging_test_support.h"
#include "ferni/logging_writers.h"
#include "lib/base/format.h"
#include "lib/log/test_util.h"

namespace ferni {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace log = lib::log;

// ---- a writer module whose output and lifecycle the tests can see ----

struct MemSink {
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  // A plain bool, so a test sets it before the load that opens the writer.
  bool fail_close = false;
};

// Guards the map, not the sinks in it: sink() lets go of the lock before its caller uses the
// returned reference.
std::mutex g_sinks_mu;
std::map<std::string, std::unique_ptr<MemSink>>& sinks() {
  static auto* all = new std::map<std::string, std::unique_ptr<MemSink>>();
  return *all;
}

// Creates the sink on first use, so it does not matter whether the test or the writer asks for a
// key first. The reference stays good when the map grows or is emptied, because each sink is a
// heap object that is not freed.
MemSink& sink(const std::string& key) {
  std::lock_guard lock(g_sinks_mu);
  auto& s = sinks()[key];
  if (!s) s = std::make_unique<MemSink>();
  return *s;
}

// Each test starts with empty sinks (old ones stay alive for late writers).
void renewSinks() {
  std::lock_guard lock(g_sinks_mu);
  static auto* retired = new std::vector<std::unique_ptr<MemSink>>();
  // Moving the pointers out first leaves clear() only empty ones to destroy, so references handed
  // out in an earlier test still point to live sinks.
  for (auto& [key, s] : sinks()) retired->push_back(std::move(s));
  sinks().clear();
}

// Holds only the key and looks the sink up on each call. A write made after renewSinks() therefore
// lands in a new sink of the same key, not in the one an earlier test read.
class MemWriter final : public WriteCloser {
 public:
  explicit MemWriter(std::string key) : key_(std::move(key)) {}
  Error Write(std::string_view bytes) override { return sink(key_).out->Write(bytes); }
  Error Close() override {
    // Counted before the failure is decided, so a Close that returns "boom" shows up in closes as
    // well.
    sink(key_).closes++;
    return sink(key_).fail_close ? Error("boom") : Error();
  }

 private:
  std::string key_;
};

// Chosen by "output":"memtest" in a log's writer. The key then decides both the sink that is
// written to and the identity under which logs share a writer.
class MemTestWriter final : public Module, public WriterOpener {
 public:
  std::string key;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<MemTestWriter>("ferni.logging.writers.memtest"); }
  Result<WriteCloserPtr> OpenWriter() override {
    // Fails before the count goes up, so opens counts successful opens only. ErrorsNameTheirLog
    // uses this key to provoke the failure.
    if (key == "unopenable") return Error("cannot open");
    sink(key).opens++;
    return WriteCloserPtr(std::make_shared<MemWriter>(key));
  }
  std::string String() const override { return "memory:" + key; }
  // Logs whose openers return the same key share one open writer: WritersAreSharedAcrossAReload
  // sees a single open for four logs in two loads.
  std::string WriterKey() const override { return "mem:" + key; }
};
FERNI_JSON_FIELDS(MemTestWriter, (key, "key"));
FERNI_REGISTER_MODULE(MemTestWriter);

// A module whose logger the tests ask for.
class NamedModule final : public Module {
 public:
  explicit NamedModule(std::string id = "") : id_(std::move(id)) {}
  // Only the ID is filled in, which is enough to ask for a logger. RegisterModule panics on a
  // module without New, so this type has to stay unregistered.
  ModuleInfo FerniModule() const override {
    ModuleInfo info;
    info.ID = id_;
    return info;
  }

 private:
  std::string id_;
};

// The key is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string memWriter(std::string_view key) {
  return lib::Sprintf(R"({"output":"memtest","key":"%s"})", key);
}

// A log with that writer and JSON lines without times, so lines compare.
std::string memLog(std::string_view key, std::string_view extra = "") {
  // extra holds one or more JSON members without a leading comma. With "level":"WARN" the object
  // ends in "encoder":{"format":"testjson"},"level":"WARN"}; with an empty extra the comma is left
  // out too, since a trailing one would make the JSON invalid.
  return lib::Sprintf(R"({"writer":%s,"encoder":{"format":"testjson"}%s%s})", memWriter(key),
                      extra.empty() ? "" : ",", extra);
}

// An encoder module for these tests: JSON lines without the time.
class TestJSONEncoder final : public Module, public log::Encoder {
 public:
  TestJSONEncoder() {
    log::EncoderConfig c;
    // An empty time key makes the JSON encoder leave the time out; the other settings keep their
    // EncoderConfig defaults.
    c.time_key.clear();
    enc_ = log::NewJSONEncoder(std::move(c));
  }
  // The unique_ptr member rules out a default copy. Cloning gives each copy its own encoder, so
  // fields added to one do not turn up in the other.
  TestJSONEncoder(const TestJSONEncoder& o) : Module(o), log::Encoder(o), enc_(o.enc_->Clone()) {}
  TestJSONEncoder& operator=(const TestJSONEncoder& o) {
    enc_ = o.enc_->Clone();
    return *this;
  }
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestJSONEncoder>("ferni.logging.encoders.testjson"); }
  // Hands out a clone of the inner JSON encoder, not another TestJSONEncoder. The settings travel
  // with it, so lines from the clone carry no time either.
  std::unique_ptr<log::Encoder> Clone() const override { return enc_->Clone(); }
  Error EncodeEntry(const log::Entry& e, std::span<const log::Field> f, std::string& out) const override {
    return enc_->EncodeEntry(e, f, out);
  }
  Error AddArray(std::string_view k, const log::ArrayMarshaler& v) override { return enc_->AddArray(k, v); }
  Error AddObject(std::string_view k, const log::ObjectMarshaler& v) override { return enc_->AddObject(k, v); }
  void AddBinary(std::string_view k, std::span<const uint8_t> v) override { enc_->AddBinary(k, v); }
  void AddByteString(std::string_view k, std::string_view v) override { enc_->AddByteString(k, v); }
  void AddBool(std::string_view k, bool v) override { enc_->AddBool(k, v); }
  void AddDuration(std::string_view k, lib::Duration v) override { enc_->AddDuration(k, v); }
  void AddFloat64(std::string_view k, double v) override { enc_->AddFloat64(k, v); }
  void AddFloat32(std::string_view k, float v) override { enc_->AddFloat32(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { enc_->AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { enc_->AddUint64(k, v); }
  void AddString(std::string_view k, std::string_view v) override { enc_->AddString(k, v); }
  void AddTime(std::string_view k, const lib::Time& v) override { enc_->AddTime(k, v); }
  Error AddReflected(std::string_view k, const log::JSONMarshaler* v) override { return enc_->AddReflected(k, v); }
  void OpenNamespace(std::string_view k) override { enc_->OpenNamespace(k); }

 private:
  std::unique_ptr<log::Encoder> enc_;
};
FERNI_JSON_FIELDS(TestJSONEncoder);
FERNI_REGISTER_MODULE(TestJSONEncoder);

using Loaded = ::ferni::testing::LoadedLogging;
// A load that fails comes back with err set and leaves the verdict to the test; only JSON that
// cannot be unmarshaled fails the test by itself.
Loaded load(std::string_view logging_json) { return ::ferni::testing::loadLogging(logging_json); }

// Puts the default logger and the plain log back as they were, and keeps
// console encoding out of the way.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zero means "not a terminal", so a default log on standard error gets JSON lines wherever the
    // tests are run.
    SetStderrIsTerminalForTest(0);
    renewSinks();
    // Taken before the test loads anything, so that TearDown can reinstall this very pair. The
    // cast is needed because DefaultLog() gives a pointer to const and the pair holds a mutable
    // one.
    previous_ = {std::const_pointer_cast<CustomLog>(DefaultLog()), Log()};
  }
  void TearDown() override {
    // A test may already have unloaded a kept load itself: unload() clears cancel after the first
    // call, so a second one does nothing.
    for (Loaded* l : loaded_) l->unload();
    // Hands back the default it displaced together with a pin, which is released at once because
    // the test's default log is no longer wanted.
    logging_internal::ReplacedDefault replaced = logging_internal::installDefault(previous_, {});
    replaced.pin.Release();
    // Comes after installDefault, since Log() must already be the restored logger when the plain
    // log is pointed at it.
    logging_internal::redirectPlainLog(Log(), {});
    SetStderrIsTerminalForTest(-1);
  }
  // Unloaded at the end of the test.
  Loaded& keep(Loaded l) {
    // Each Loaded gets its own heap object, so the returned reference stays valid when later calls
    // make the vector grow. Tests hold several of them at once.
    kept_.push_back(std::make_unique<Loaded>(std::move(l)));
    loaded_.push_back(kept_.back().get());
    return *kept_.back();
  }

  logging_internal::DefaultCustomLog previous_;
  std::vector<std::unique_ptr<Loaded>> kept_;
  std::vector<Loaded*> loaded_;
};

// ---- levels ----

TEST(ParseLevel, NamesAndPlaceholders) {
  // The final 1 makes setenv replace a value inherited from the environment.
  setenv("FERNI_LOGGING_TEST_LEVEL", "warn", 1);
  unsetenv("FERNI_LOGGING_TEST_UNSET");
  struct Case {
    std::string text;
    std::optional<log::Level> level;
    std::string err;
  } cases[] = {
      {"", log::Level::kInfo, ""},
      {"info", log::Level::kInfo, ""},
      {"WARN", log::Level::kWarn, ""},
      {"Debug", log::Level::kDebug, ""},
      {"error", log::Level::kError, ""},
      {"panic", log::Level::kPanic, ""},
      {"fatal", log::Level::kFatal, ""},
      {"{env.FERNI_LOGGING_TEST_LEVEL}", log::Level::kWarn, ""},
      {"{env.FERNI_LOGGING_TEST_UNSET}", std::nullopt,
       "invalid log level: evaluated placeholder {env.FERNI_LOGGING_TEST_UNSET} is empty"},
      {"DPanic", std::nullopt, "unrecognized log level: dpanic"},
      {"Verbose", std::nullopt, "unrecognized log level: verbose"},
  };
  // A case without a level expects the error. "DPanic" is reported as dpanic because names are
  // lower-cased before they are matched. Empty text means info, but a placeholder that evaluates
  // to nothing is an error.
  for (const Case& c : cases) {
    Result<log::Level> got = parseLevel(c.text);
    if (c.level) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.level) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  unsetenv("FERNI_LOGGING_TEST_LEVEL");
}

// ---- admission by logger name ----

TEST(LoggerAllowed, IncludeAndExcludeRules) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::string name;
    bool module_id;
    bool want;
  } cases[] = {
      {{}, {}, "anything", false, true},
      // an included namespace admits the module whose ID is its prefix
      {{"http.log.access"}, {}, "http", true, true},
      {{"http.log.access"}, {}, "http.handlers.reverse_proxy", true, false},
      {{"http.log.access"}, {}, "http.log.access", false, true},
      {{"http.log.access"}, {}, "http.log.access.example", false, true},
      {{"http.log.access"}, {}, "http.log", false, false},
      {{"http"}, {"http.log"}, "http.handlers.reverse_proxy", false, true},
      {{"http"}, {"http.log"}, "http.log.access", false, false},
      {{"http.log"}, {"http"}, "http.log.access", false, true},
      {{"http.log"}, {"http"}, "http.handlers.reverse_proxy", false, false},
      {{}, {"*"}, "admin", false, false},
      {{}, {"*"}, ".", false, true},
      {{}, {"."}, ".", false, false},
      {{}, {"."}, "admin", false, true},
      {{"admin"}, {}, "", false, false},
      {{}, {"*"}, "", false, false},
      {{"admin"}, {}, "adminx", false, false},
      {{"admin"}, {}, "admin.api", false, true},
      {{}, {"admin"}, "admin.api", false, false},
      {{}, {"admin"}, "http", false, true},
  };
  // When both lists match, the longer namespace wins: with http included and http.log excluded,
  // http.log.access is refused while http.handlers.reverse_proxy passes. Matching goes by whole
  // dot-separated labels, so admin covers admin.api but not adminx. The module flag also admits a
  // parent of an included namespace: http passes as a module ID for http.log.access, whereas
  // http.log without the flag does not.
  for (const Case& c : cases) {
    CustomLog l;
    l.include = c.include;
    l.exclude = c.exclude;
    EXPECT_EQ(l.loggerAllowed(c.name, c.module_id), c.want)
        << "include " << lib::Sprintf("%v", c.include) << " exclude " << lib::Sprintf("%v", c.exclude) << " name "
        << c.name << (c.module_id ? " (module)" : "");
  }
}

// The same namespace in both lists is a contradiction, and an unrelated pair is pointless:
// excluding tls adds nothing when only admin is included. Both are refused while the logs are
// opened.
TEST_F(LoggingTest, IncludeAndExcludeMustNest) {
  Loaded& a = keep(load(R"({"logs":{"x":{"writer":)" + memWriter("nest1") + R"(,"include":["admin"],"exclude":["admin"]}}})"));
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.message(),
            "setting up custom log 'x': include and exclude must not intersect, but found admin in both lists");
  Loaded& b = keep(load(R"({"logs":{"x":{"writer":)" + memWriter("nest2") + R"(,"include":["admin"],"exclude":["tls"]}}})"));
  ASSERT_TRUE(b.err);
  EXPECT_THAT(b.err.message(), HasSubstr("each element must be a superspace or subspace of one in the other list; "
                                         "check 'admin' in include"));
}

// The message starts with the log at fault and appends the inner errors after colons. A bad
// with_stacktrace stops the load when it belongs to the default log; for another log it does not,
// as OptionsFailureIsLoggedAndTheLoggerBuiltAnyway shows.
TEST_F(LoggingTest, ErrorsNameTheirLog) {
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {R"({"logs":{"x":{"level":"loud"}}})", "setting up custom log 'x': unrecognized log level: loud"},
      {R"({"logs":{"default":{"level":"loud"}}})", "setting up default log: unrecognized log level: loud"},
      {R"({"sink":{"level":"loud"}})", "setting up sink log: unrecognized log level: loud"},
      {R"({"logs":{"x":{"writer":{"output":"nope"}}}})",
       "setting up custom log 'x': loading log writer module: loading module 'nope': unknown module: "
       "ferni.logging.writers.nope"},
      {R"({"logs":{"x":{"writer":{"output":"memtest","key":"unopenable"}}}})",
       "setting up custom log 'x': opening log writer using &ferni::(anonymous namespace)::MemTestWriter"
       "{\"key\":\"unopenable\"}: cannot open"},
      {R"({"logs":{"default":{"with_stacktrace":"loud"}}})",
       "setting up default log: setting up default Ferni log: unrecognized log level: loud"},
  };
  for (const Case& c : cases) {
    // Failed loads are kept as well, so that TearDown cancels their contexts.
    Loaded& l = keep(load(c.json));
    ASSERT_TRUE(l.err) << c.json;
    EXPECT_EQ(l.err.message(), c.err);
  }
}

// ---- the default log and module loggers ----

TEST_F(LoggingTest, DefaultLogAndModuleLoggers) {
  // The two filters complement each other, default excluding admin and the second log including
  // it, so each line below reaches one sink only. admin.api and its child admin.api.child both
  // fall under admin.
  MemSink& def = sink("d1");
  MemSink& adm = sink("a1");
  Loaded& l = keep(load(R"({"logs":{"default":)" + memLog("d1", R"("exclude":["admin"])") +
                        R"(,"admin":)" + memLog("a1", R"("include":["admin"])") + "}}"));
  ASSERT_FALSE(l.err) << l.err.message();

  Log().Info("plain default");
  // Without a module the logger has no name, and the line has no "logger" member.
  l.logging().Logger(nullptr).Info("no module");
  NamedModule admin("admin.api");
  log::Logger admin_logger = l.logging().Logger(&admin);
  admin_logger.Info("from admin", log::String("k", "v"));
  admin_logger.Named("child").Warn("child of admin");
  NamedModule http("http");
  l.logging().Logger(&http).Info("from http");

  EXPECT_THAT(def.out->lines(), ElementsAre(R"({"level":"info","msg":"plain default"})",
                                            R"({"level":"info","msg":"no module"})",
                                            R"({"level":"info","logger":"http","msg":"from http"})"));
  EXPECT_THAT(adm.out->lines(),
              ElementsAre(R"({"level":"info","logger":"admin.api","msg":"from admin","k":"v"})",
                          R"({"level":"warn","logger":"admin.api.child","msg":"child of admin"})"));
}

// An empty configuration still ends up with a log under "default". The last check compares the
// cores themselves: a module admitted by a single log gets that log's own core, not one wrapped
// around it.
TEST_F(LoggingTest, NoLoggingMemberGivesOneDefaultLogOnStandardError) {
  Loaded& l = keep(load("{}"));
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.logging().logs.size(), 1u);
  ASSERT_TRUE(l.logging().logs.count("default"));
  EXPECT_FALSE(DefaultLog()->hasWriterModule());
  EXPECT_EQ(DefaultLog()->writerOpener()->String(), "stderr");
  EXPECT_THAT(l.logging().writerKeys(), ElementsAre("std:err"));
  NamedModule m("some.module");
  EXPECT_EQ(l.logging().Logger(&m).core(), l.logging().logs["default"]->core());
}

// Writer keys are listed once per configured log, duplicates included, so two discarding logs give
// "discard" twice. The default log keeps its entry even when it discards, with a core that does
// nothing.
TEST_F(LoggingTest, DiscardedLogsAreDroppedButTheirKeyIsKept) {
  Loaded& l = keep(load(R"({"logs":{"default":{"writer":{"output":"discard"}},"quiet":{"writer":{"output":"discard"}}}})"));
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.logging().logs.count("quiet"), 0u);
  EXPECT_EQ(l.logging().logs.count("default"), 1u);
  EXPECT_THAT(l.logging().writerKeys(), ElementsAre("discard", "discard"));
  EXPECT_EQ(l.logging().logs["default"]->core(), log::NopCore());
}

TEST_F(LoggingTest, LevelAndSampling) {
  MemSink& s = sink("lvl");
  Loaded& l = keep(load(R"({"logs":{"default":)" +
                        memLog("lvl", R"("level":"WARN","sampling":{"first":2,"thereafter":3})") + "}}"));
  ASSERT_FALSE(l.err) << l.err.message();
  Log().Info("below the level");
  // With first 2 and thereafter 3, n=1 and n=2 pass, then the third and sixth entries after them,
  // n=5 and n=8. The next to pass would be n=11, so 9 and 10 are dropped.
  for (int i = 0; i < 10; i++) Log().Warn("again", log::Int("n", i + 1));
  // Within the interval: the first two, then every third of the rest.
  EXPECT_THAT(s.out->lines(), ElementsAre(R"({"level":"warn","msg":"again","n":1})",
                                          R"({"level":"warn","msg":"again","n":2})",
                                          R"({"level":"warn","msg":"again","n":5})",
                                          R"({"level":"warn","msg":"again","n":8})"));
}

// For a log other than the default, a bad with_stacktrace surfaces only when Logger() builds a
// logger for a module, after the load has succeeded. The error goes to the default log. That log
// has no name filter, so "still written" reaches both sinks.
TEST_F(LoggingTest, OptionsFailureIsLoggedAndTheLoggerBuiltAnyway) {
  MemSink& def = sink("opt-d");
  MemSink& other = sink("opt-o");
  Loaded& l = keep(load(R"({"logs":{"default":)" + memLog("opt-d") + R"(,"x":)" +
                        memLog("opt-o", R"("include":["m"],"with_stacktrace":"loud")") + "}}"));
  ASSERT_FALSE(l.err) << l.err.message();
  NamedModule m("m");
  l.logging().Logger(&m).Info("still written");
  EXPECT_THAT(def.out->lines(),
              ElementsAre(R"({"level":"error","msg":"building options for logger","module":"m","error":"setting up )"
                          R"(default Ferni log: unrecognized log level: loud"})",
                          R"({"level":"info","logger":"m","msg":"still written"})"));
  EXPECT_THAT(other.out->lines(), ElementsAre(R"({"level":"info","logger":"m","msg":"still written"})"));
}

// ---- start-up buffering ----

TEST_F(LoggingTest, BufferedEntriesAreReplayedIntoTheFirstDefaultLog) {
  MemSink& s = sink("buf");
  // From here until the load, Log() collects entries instead of writing them.
  log::BufferedDefault buffered = BufferedLog();
  Log().Info("starting", log::String("k", "v"));
  Log().Debug("too low");
  // Fields attached through With are lost in the buffer, so the replayed line has no "ctx", while
  // fields passed in the call itself, like "k" above, survive.
  Log().With(log::String("ctx", "lost")).Warn("with context");
  Loaded& l = keep(load(R"({"logs":{"default":)" + memLog("buf") + "}}"));
  ASSERT_FALSE(l.err);
  // The replay comes before the switch is announced, so the start-up lines keep their place ahead
  // of "redirected default logger". The debug entry is not replayed.
  EXPECT_THAT(s.out->lines(),
              ElementsAre(R"({"level":"info","msg":"starting","k":"v"})", R"({"level":"warn","msg":"with context"})",
                          R"({"level":"info","msg":"redirected default logger","from":"stderr","to":"memory:buf"})"));
  // The buffer was taken: the start-up path's own replay does nothing.
  EXPECT_FALSE(UnbufferDefaultLogger(buffered.previous));
  Log().Info("after");
  EXPECT_EQ(s.out->lines().back(), R"({"level":"info","msg":"after"})");
}

// ---- writers across reloads ----

TEST_F(LoggingTest, WritersAreSharedAcrossAReload) {
  MemSink& s = sink("shared");
  MemSink& next = sink("shared-next");
  const std::string cfg = R"({"logs":{"default":)" + memLog("shared") + R"(,"x":)" + memLog("shared") + "}}";
  // Not handed to keep(), because the test unloads each load itself at a fixed point between its
  // checks.
  Loaded first = load(cfg);
  ASSERT_FALSE(first.err);
  EXPECT_THAT(first.logging().writerKeys(), ElementsAre("mem:shared", "mem:shared"));
  Log().Info("one");
  Loaded second = load(cfg);
  ASSERT_FALSE(second.err);
  // The second load is already using the writer when the first lets go, so it is neither closed
  // nor opened again.
  first.unload();
  EXPECT_EQ(s.opens.load(), 1);
  EXPECT_EQ(s.closes.load(), 0);
  // No redirection line appears between "one" and "two": a reload onto the same writer announces
  // nothing.
  Log().Info("two");

  Loaded third = load(R"({"logs":{"default":)" + memLog("shared-next") + "}}");
  ASSERT_FALSE(third.err);
  // The default logger has moved to another writer and this was the last configuration using
  // "mem:shared", so the unload closes it and the pool has no entry left for the key.
  second.unload();
  EXPECT_EQ(s.closes.load(), 1);
  EXPECT_EQ(LogWriterPool().References("mem:shared").second, false);
  // The old default logger says where logs went, then goes quiet.
  EXPECT_THAT(s.out->lines(),
              ElementsAre(R"({"level":"info","msg":"one"})", R"({"level":"info","msg":"two"})",
                          R"({"level":"info","msg":"redirected default logger","from":"memory:shared",)"
                          R"("to":"memory:shared-next"})"));
  third.unload();
  EXPECT_EQ(next.closes.load(), 0);  // still the default logger's
}

TEST_F(LoggingTest, DefaultOfAFailedLoadKeepsItsWriterOpen) {
  MemSink& running = sink("fail-running");
  MemSink& failed = sink("fail-new");
  Loaded& ok = keep(load(R"({"logs":{"default":)" + memLog("fail-running") + "}}"));
  ASSERT_FALSE(ok.err);
  // The default log is installed before x fails on its level, so the process is left with a
  // default logger that belongs to a load about to be cancelled.
  Loaded bad = load(R"({"logs":{"default":)" + memLog("fail-new") + R"(,"x":{"level":"loud"}}})");
  ASSERT_TRUE(bad.err);
  bad.unload();  // the lifecycle cancels a failed load
  // The failed load's default log stays installed and still writes.
  EXPECT_EQ(failed.closes.load(), 0);
  Log().Info("after the failed load");
  EXPECT_THAT(failed.out->lines(), ElementsAre(R"({"level":"info","msg":"after the failed load"})"));
  EXPECT_EQ(running.closes.load(), 0);

  Loaded& next = keep(load(R"({"logs":{"default":)" + memLog("fail-running") + "}}"));
  ASSERT_FALSE(next.err);
  // Installing another default ends the last use of the failed load's writer, which is closed only
  // now.
  EXPECT_EQ(failed.closes.load(), 1);
}

TEST_F(LoggingTest, CloseFailuresArePrintedAndTheRestReleased) {
  MemSink& bad = sink("close-bad");
  MemSink& good = sink("close-good");
  bad.fail_close = true;
  auto plain = std::make_shared<log::MemoryWriter>();
  Loaded l = load(R"({"logs":{"default":{"writer":{"output":"discard"}},"a":)" + memLog("close-bad") + R"(,"b":)" +
                  memLog("close-good") + "}}");
  ASSERT_FALSE(l.err);
  // Has to be in place before unload(), because that is when the close failure is printed to the
  // plain log.
  logging_internal::redirectPlainLog(log::Logger(log::NewTestCore(plain)), {});
  l.unload();
  // The failure on one writer does not keep the other from being released, and the failed close is
  // not tried again.
  EXPECT_EQ(bad.closes.load(), 1);
  EXPECT_EQ(good.closes.load(), 1);
  EXPECT_THAT(plain->lines(), ElementsAre(R"({"level":"info","msg":"[ERROR] Closing log writer mem:close-bad: boom"})"));
}

// ---- the sink ----

TEST_F(LoggingTest, SinkReceivesThePlainLogUntilRedirectedAgain) {
  MemSink& s = sink("sink");
  Loaded& with_sink =
      keep(load(R"({"sink":)" + memLog("sink") + R"(,"logs":{"default":{"writer":{"output":"discard"}}}})"));
  ASSERT_FALSE(with_sink.err) << with_sink.err.message();
  // Spaces around the text and the newline are trimmed before the line becomes an entry.
  lib::log::PlainLog("  a plain line \n");
  EXPECT_THAT(s.out->lines(), ElementsAre(R"({"level":"info","msg":"a plain line"})"));

  // A configuration with its own default log leaves the sink in force, and
  // its writer open, after the first is gone.
  Loaded& keeps = keep(load(R"({"logs":{"default":{"writer":{"output":"discard"}}}})"));
  ASSERT_FALSE(keeps.err);
  with_sink.unload();
  EXPECT_EQ(s.closes.load(), 0);
  lib::log::PlainLog("still the sink");
  EXPECT_EQ(s.out->lines().back(), R"({"level":"info","msg":"still the sink"})");

  // One without a default log takes the plain log to its fresh default.
  Loaded& fresh = keep(load("{}"));
  ASSERT_FALSE(fresh.err);
  // The sink's own configuration was unloaded above, so the plain log was the last user of this
  // writer, and moving it elsewhere closes the writer.
  EXPECT_EQ(s.closes.load(), 1);
}

// ---- standard writers ----

TEST(StandardWriters, KeysNamesAndStreams) {
  StdoutWriter out;
  StderrWriter err;
  DiscardWriter discard;
  EXPECT_EQ(out.WriterKey(), "std:out");
  EXPECT_EQ(err.WriterKey(), "std:err");
  EXPECT_EQ(discard.WriterKey(), "discard");
  EXPECT_EQ(out.String(), "stdout");
  EXPECT_TRUE(IsWriterStandardStream(out));
  EXPECT_TRUE(IsWriterStandardStream(err));
  EXPECT_FALSE(IsWriterStandardStream(discard));
  // Closing a standard stream's writer leaves the stream open.
  Result<WriteCloserPtr> w = err.OpenWriter();
  ASSERT_TRUE(w);
  // An Error tests true on failure, so EXPECT_FALSE asks for success. The write after Close must
  // still work; it is empty so that nothing shows up on standard error.
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Write(""));
}

TEST(StandardWriters, DefaultEncodingFollowsTheTerminal) {
  StdoutWriter out;
  DiscardWriter discard;
  // This instant is 1709647629.5 seconds after the Unix epoch, the number in the JSON lines;
  // console lines show the half second as .500.
  const lib::Time t = lib::Time::Date(2024, 3, 5, 14, 7, 9, 500'000'000, lib::Location::UTC());
  log::Entry e;
  e.time = t;
  e.message = "hi";
  // Builds a new encoder on each call, because the terminal and colour settings are consulted when
  // the encoder is made, not when it encodes.
  auto encode = [&](const WriterOpener& w) {
    std::string line;
    EXPECT_FALSE(newDefaultProductionLogEncoder(w)->EncodeEntry(e, {}, line));
    return line;
  };
  // Pretending to have a terminal turns stdout to console lines, while discard stays with JSON
  // because it is no standard stream.
  SetStderrIsTerminalForTest(1);
  SetLogColorsEnabledForTest(true);
  EXPECT_EQ(encode(out), "2024/03/05 14:07:09.500\t\x1b[34mINFO\x1b[0m\thi\n");
  SetLogColorsEnabledForTest(false);
  EXPECT_EQ(encode(out), "2024/03/05 14:07:09.500\tinfo\thi\n");
  EXPECT_EQ(encode(discard), R"({"level":"info","ts":1709647629.5,"msg":"hi"})"
                             "\n");
  SetStderrIsTerminalForTest(0);
  EXPECT_EQ(encode(out), R"({"level":"info","ts":1709647629.5,"msg":"hi"})"
                         "\n");
  // A plain TEST has no fixture to take the terminal override back, so it is done here.
  SetStderrIsTerminalForTest(-1);
  SetLogColorsEnabledForTest(true);
}

// ---- marshalers ----

TEST(LoggableHTTPHeader, RedactsCredentialsUnlessAsked) {
  // The sorted map fixes the order of the headers, so whole lines can be compared. The upper-case
  // AUTHORIZATION shows that names match regardless of case, and the three Cookie values shrink to
  // a single REDACTED, which hides how many there were.
  std::map<std::string, std::vector<std::string>> header = {
      {"AUTHORIZATION", {"Basic x"}},
      {"Cookie", {"a=1", "b=2", "c=3"}},
      {"X-Forwarded-For", {"1.2.3.4"}},
  };
  auto render = [&](bool creds) {
    auto out = std::make_shared<log::MemoryWriter>();
    log::Logger(log::NewTestCore(out))
        .Info("h", log::Object("headers", LoggableHTTPHeaderOf<decltype(header)>(header, creds)));
    return out->lines().at(0);
  };
  EXPECT_EQ(render(false), R"({"level":"info","msg":"h","headers":{"AUTHORIZATION":["REDACTED"],)"
                           R"("Cookie":["REDACTED"],"X-Forwarded-For":["1.2.3.4"]}})");
  EXPECT_EQ(render(true), R"({"level":"info","msg":"h","headers":{"AUTHORIZATION":["Basic x"],)"
                          R"("Cookie":["a=1","b=2","c=3"],"X-Forwarded-For":["1.2.3.4"]}})");
}

// The limit counts names only: 1002 names with a limit of 1000 give 1000 names plus "(and 2
// more...)", 1001 entries in all. Exactly 1000 names get no such entry, and a limit of 0 leaves
// nothing but that entry.
TEST(MaxSizeSubjectsListForLog, BoundsTheList) {
  std::vector<std::string> names;
  for (int i = 0; i < 1002; i++) names.push_back(lib::Sprintf("n%d.example", i));
  std::vector<std::string> got = MaxSizeSubjectsListForLog(names, 1000);
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got.back(), "(and 2 more...)");
  names.resize(1000);
  EXPECT_EQ(MaxSizeSubjectsListForLog(names, 1000).size(), 1000u);
  EXPECT_TRUE(MaxSizeSubjectsListForLog(std::vector<std::string>{}, 1000).empty());
  EXPECT_THAT(MaxSizeSubjectsListForLog(std::vector<std::string>{"a", "b", "c"}, 0), ElementsAre("(and 3 more...)"));
}

}  // namespace
}  // namespace ferni
