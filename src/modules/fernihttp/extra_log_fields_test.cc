/*
 * Tests how module log records pick up a request's extra fields. The fixture wraps a core handler
 * with the factory and logs into memory, with and without a request context, and the tests compare
 * the resulting JSON lines. Further tests cover logging from a second thread and the factory's
 * registration with the core.
 */
#include "modules/fernihttp/extra_log_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "ferni/logging_test_support.h"
#include "lib/http/request.h"
#include "lib/log/test_util.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp {
namespace {

namespace log = lib::log;

// A module's structured logger as the core builds it (no stack traces),
// passed through the factory.
class ExtraFieldsSlogTest : public ::testing::Test {
 protected:
  log::Slogger moduleSlogger(std::string module_id) {
    log::CoreSlogOptions opts;
    opts.name = module_id;
    // With stack traces off here, one in the output can only come from the per-request handler.
    opts.stack_level = std::nullopt;
    log::SlogHandlerPtr h = log::NewCoreSlogHandler(core_, opts);
    return log::Slogger(NewExtraFieldsSlogHandler(h, core_, module_id));
  }

  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::CorePtr core_ = log::NewTestCore(out_);
  // Declared before state_, which is built from it and is destroyed first.
  lib::http::Request request_;
  RequestStateHandle state_{request_};
};

TEST_F(ExtraFieldsSlogTest, RequestRecordsCarryTheRequestsFields) {
  log::Slogger s = moduleSlogger("http.handlers.probe");
  const RequestSlogContext ctx(request_);
  // Logging before any field is set caches a handler without fields; the Set that follows has to
  // discard it, or "two" would lack its uuid.
  s.InfoContext(ctx, "one", log::String("a", "1"));
  state_->extra_log_fields().Set(log::String("uuid", "u-1"));
  s.InfoContext(ctx, "two");
  state_->extra_log_fields().Set(log::String("uuid", "u-2"));  // replaces, and the next record sees it
  s.InfoContext(ctx, "three");
  s.Info("background");  // no request: the module's own handler, unchanged
  EXPECT_EQ(out_->lines(), (std::vector<std::string>{
                               R"({"level":"info","logger":"http.handlers.probe","msg":"one","a":"1"})",
                               R"({"level":"info","logger":"http.handlers.probe","msg":"two","uuid":"u-1"})",
                               R"({"level":"info","logger":"http.handlers.probe","msg":"three","uuid":"u-2"})",
                               R"({"level":"info","logger":"http.handlers.probe","msg":"background"})",
                           }));
}

TEST_F(ExtraFieldsSlogTest, ErrorRecordsOfARequestCarryAStackTrace) {
  log::Slogger s = moduleSlogger("m");
  s.ErrorContext(RequestSlogContext(request_), "failed");
  // Logged without a context, so it takes the module's own handler and has no trace.
  s.Error("failed");
  const std::vector<std::string> lines = out_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("stacktrace":")"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("stacktrace"), std::string::npos) << lines[1];
}

TEST_F(ExtraFieldsSlogTest, LastGroupHoldsEveryAttribute) {
  state_->extra_log_fields().Add(log::String("uuid", "u"));
  // "a" is added before any group and "b" after both, yet both end up in g2, as does the record's
  // own "c". g1 disappears, and uuid stays outside the group.
  log::Slogger s = moduleSlogger("").With(log::String("a", "1")).WithGroup("g1").WithGroup("g2").With(
      log::String("b", "2"));
  s.InfoContext(RequestSlogContext(request_), "r", log::String("c", "3"));
  EXPECT_EQ(out_->lines().at(0), R"({"level":"info","msg":"r","uuid":"u","g2":{"a":"1","b":"2","c":"3"}})");
}

TEST_F(ExtraFieldsSlogTest, ContextWithoutStateUsesTheModuleHandler) {
  lib::http::Request bare;  // no state attached
  // The field belongs to the fixture's request; the record for the bare request must not show it.
  state_->extra_log_fields().Add(log::String("uuid", "u"));
  moduleSlogger("m").InfoContext(RequestSlogContext(bare), "plain");
  EXPECT_EQ(out_->lines().at(0), R"({"level":"info","logger":"m","msg":"plain"})");
}

// One thread builds and uses handlers while the other changes the field they are built from. Only
// the number of lines is checked, since the value of n in each depends on timing.
TEST_F(ExtraFieldsSlogTest, RecordsFromOtherThreadsWhileFieldsChange) {
  log::Slogger s = moduleSlogger("m");
  const RequestSlogContext ctx(state_->Context());
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) s.InfoContext(ctx, "r");
  });
  // Set replaces the same key, so the list stays one field long through all 200 rounds.
  for (int i = 0; i < 200; ++i) state_->extra_log_fields().Set(log::Int("n", i));
  // Joined before the lines are counted, so that all 200 records have been written.
  writer.join();
  EXPECT_EQ(out_->lines().size(), 200u);
}

TEST(ExtraLogFieldsFactory, RegisteredWithTheCore) {
  testing::LoadedLogging l = testing::loadLogging("{}");
  ASSERT_FALSE(l.err);
  log::Slogger s = l.ctx.Slogger();
  // The logger comes from the core's own loading, so finding the wrapper here shows that the
  // factory was registered at process start.
  EXPECT_NE(dynamic_cast<const ExtraFieldsSlogHandler*>(s.handler().get()), nullptr);
  l.unload();
}

}  // namespace
}  // namespace ferni::fernihttp
