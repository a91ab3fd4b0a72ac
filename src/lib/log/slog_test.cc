/*
 * Tests the Slogger interface end to end: records go through the core handler and a JSON encoder
 * into a MemoryWriter, and the resulting lines are compared with the expected text. The test core
 * leaves out the time, which makes whole lines comparable. Where output depends on the build, as
 * with stack traces, the tests search for a fragment instead. The last test puts a handler of its
 * own in front of the core handler.
 */
#include <gtest/gtest.h>

#include "lib/log/slog.h"
#include "lib/log/test_util.h"

namespace ferni::lib::log {
namespace {

// The caller keeps its own reference to the writer, so it can read the lines while the logger is
// still alive.
Slogger bridge(const std::shared_ptr<MemoryWriter>& out, CoreSlogOptions opts = {}, Level level = Level::kDebug) {
  return Slogger(NewCoreSlogHandler(NewTestCore(out, level), std::move(opts)));
}

TEST(Slog, RecordsBecomeEntries) {
  auto out = std::make_shared<MemoryWriter>();
  CoreSlogOptions opts;
  opts.name = "acme.client";
  // By default records from error on carry a stack trace, which would make the second line
  // impossible to compare exactly.
  opts.stack_level.reset();
  Slogger logger = bridge(out, opts);
  logger.Info("obtained", String("id", "c1"), Int("n", 2));
  logger.Error("failed", Err(lib::Error("boom")));
  EXPECT_EQ(out->lines(),
            (std::vector<std::string>{R"({"level":"info","logger":"acme.client","msg":"obtained","id":"c1","n":2})",
                                      R"({"level":"error","logger":"acme.client","msg":"failed","error":"boom"})"}));
}

TEST(Slog, LevelsMapOntoTheLoggersLevels) {
  EXPECT_EQ(LevelOfSlog(SlogLevel::kDebug), Level::kDebug);
  // Levels without a name take the nearest named one below: -1 lies under kInfo and becomes debug,
  // 2 stays info, and 12 is still error.
  EXPECT_EQ(LevelOfSlog(static_cast<SlogLevel>(-1)), Level::kDebug);
  EXPECT_EQ(LevelOfSlog(SlogLevel::kInfo), Level::kInfo);
  EXPECT_EQ(LevelOfSlog(static_cast<SlogLevel>(2)), Level::kInfo);
  EXPECT_EQ(LevelOfSlog(SlogLevel::kWarn), Level::kWarn);
  EXPECT_EQ(LevelOfSlog(SlogLevel::kError), Level::kError);
  EXPECT_EQ(LevelOfSlog(static_cast<SlogLevel>(12)), Level::kError);

  auto out = std::make_shared<MemoryWriter>();
  Slogger logger = bridge(out, {}, Level::kWarn);
  EXPECT_FALSE(logger.Enabled(BackgroundSlogContext(), SlogLevel::kInfo));
  // Stopped by the Enabled test in Log, before a record is built.
  logger.Info("dropped");
  logger.Warn("kept");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"warn","msg":"kept"})"}));
}

TEST(Slog, GroupsBecomeNestedObjects) {
  auto out = std::make_shared<MemoryWriter>();
  Slogger logger = bridge(out);
  // The inner group is an attribute of the outer one, so the objects nest without any WithGroup.
  logger.Info("g", Group("req", {String("method", "GET"), Group("tls", {Bool("resumed", true)})}));
  logger.Info("inline", Group("", {Int("a", 1), Int("b", 2)}));
  // Both groups come back from Group as skips, one having no attributes and the other only a
  // skipped one. Neither key may show up in the line.
  logger.Info("empty", Group("nothing", {}), Group("skips", {Skip()}));
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"info","msg":"g","req":{"method":"GET","tls":{"resumed":true}}})",
                                                    R"({"level":"info","msg":"inline","a":1,"b":2})",
                                                    R"({"level":"info","msg":"empty"})"}));
}

TEST(Slog, WithAndWithGroup) {
  auto out = std::make_shared<MemoryWriter>();
  Slogger root = bridge(out);
  Slogger a = root.With(String("a", "1"));
  // Only remembers the name; a was put into the core's context before, so it stays outside the
  // group.
  Slogger g = a.WithGroup("g");
  g.Info("attrs go into the group", Int("x", 1));
  // Runs after a record that did open "g", which shows that opening a group while handling one
  // record leaves the handler's pending groups as they were.
  g.Info("an empty group is left out");
  Slogger gw = g.With(Int("w", 2));  // opens the group in the context
  gw.Info("both", Int("x", 3));
  // "g" is already open in the core behind gw, so only "h" is pending here. Opening "g" again
  // would nest it twice.
  gw.WithGroup("h").Info("nested", Int("y", 4));
  // The empty name returns the same logger, so no object with an empty key may appear.
  root.WithGroup("").Info("no group");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"info","msg":"attrs go into the group","a":"1","g":{"x":1}})",
                                                    R"({"level":"info","msg":"an empty group is left out","a":"1"})",
                                                    R"({"level":"info","msg":"both","a":"1","g":{"w":2,"x":3}})",
                                                    R"({"level":"info","msg":"nested","a":"1","g":{"w":2,"h":{"y":4}}})",
                                                    R"({"level":"info","msg":"no group"})"}));
}

TEST(Slog, CallerAndStack) {
  auto out = std::make_shared<MemoryWriter>();
  CoreSlogOptions opts;
  opts.add_caller = true;  // stack traces from error on, the default
  Slogger logger = bridge(out, opts);
  // Must stay directly above the Warn call, since the expected line number is counted from here.
  const int line = __LINE__ + 1;
  logger.Warn("w");
  logger.Error("e");
  const std::vector<std::string> lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"caller\":\"log/slog_test.cc:" + std::to_string(line) + "\""), std::string::npos)
      << lines[0];
  // Warn lies below the default stack level of error, so only the second line has a trace. Its
  // text varies with the build, hence the search for the key alone.
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos);
  EXPECT_NE(lines[1].find("\"stacktrace\":"), std::string::npos);
}

TEST(Slog, HandlersSeeTheCallersContext) {
  struct RequestContext final : SlogContext {
    std::string id;
  };
  // Adds the request ID of the context, as a wrapping handler would.
  class RequestHandler final : public SlogHandler {
   public:
    explicit RequestHandler(SlogHandlerPtr next) : next_(std::move(next)) {}
    bool Enabled(const SlogContext& ctx, SlogLevel l) const override { return next_->Enabled(ctx, l); }
    lib::Error Handle(const SlogContext& ctx, const SlogRecord& r) const override {
      // Yields null for a context of another type, such as the background context that plain Info
      // passes; the record then goes on unchanged.
      const auto* req = dynamic_cast<const RequestContext*>(&ctx);
      if (req == nullptr) return next_->Handle(ctx, r);
      const Field id = String("request", req->id);
      // The ID becomes a context field of a handler derived for this one record, so it comes
      // before the record's own attributes and does not leak into the next record. If a group were
      // pending, the ID would land inside it.
      return next_->WithAttrs({&id, 1})->Handle(ctx, r);
    }
    SlogHandlerPtr WithAttrs(std::span<const Field> a) const override {
      // Wraps the derived handler again; returning next_'s result bare would lose the request ID
      // for loggers made by With.
      return std::make_shared<RequestHandler>(next_->WithAttrs(a));
    }
    SlogHandlerPtr WithGroup(std::string_view n) const override {
      return std::make_shared<RequestHandler>(next_->WithGroup(n));
    }

   private:
    SlogHandlerPtr next_;
  };
  auto out = std::make_shared<MemoryWriter>();
  Slogger logger(std::make_shared<RequestHandler>(NewCoreSlogHandler(NewTestCore(out))));
  RequestContext ctx;
  ctx.id = "r-1";
  logger.InfoContext(ctx, "in request", Int("n", 1));
  logger.Info("outside");
  EXPECT_EQ(out->lines(), (std::vector<std::string>{R"({"level":"info","msg":"in request","request":"r-1","n":1})",
                                                    R"({"level":"info","msg":"outside"})"}));
}

}  // namespace
}  // namespace ferni::lib::log
