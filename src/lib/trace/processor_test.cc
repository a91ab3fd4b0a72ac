/*
 * Checks the batch processor against a fake exporter that can be held shut or made to fail, then
 * the provider's sampling, the console exporter's output and the choice of exporter from the
 * environment. The processor owns the fake, so the test watches it through a shared State. Exports
 * happen on another thread, so the tests poll with Eventually, or let ForceFlush or Shutdown
 * finish, before they count what has arrived.
 */
#include "lib/trace/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/trace/provider.h"

namespace ferni::lib::trace {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Records every batch; can be held shut to fill the queue, and can fail.
class FakeExporter final : public SpanExporter {
 public:
  // Held by both the test and the exporter, so it can be read whatever the processor does with the
  // exporter. spans() and release() lock mu themselves, and the mutex is not recursive, so a test
  // must not call them while holding it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> batches;  // span names
    bool hold = false;
    bool fail = false;
    bool shut_down = false;
    int entered = 0;  // exports begun, held ones included

    size_t spans() {
      std::lock_guard lock(mu);
      size_t n = 0;
      for (const auto& b : batches) n += b.size();
      return n;
    }
    void release() {
      std::lock_guard lock(mu);
      hold = false;
      cv.notify_all();
    }
  };

  explicit FakeExporter(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Error Export(const otlp::Resource&, const otlp::InstrumentationScope&,
               const std::vector<otlp::SpanData>& spans) override {
    std::unique_lock lock(s_->mu);
    ++s_->entered;
    // entered goes up before this wait, which lets a test see that the worker is blocked here.
    // Waiting gives up mu, so release() and the test's own reads can get in.
    s_->cv.wait(lock, [&] { return !s_->hold; });
    std::vector<std::string> names;
    for (const auto& sp : spans) names.push_back(sp.name);
    s_->batches.push_back(std::move(names));
    // The batch has been recorded by now, so a failing export still counts in spans().
    if (s_->fail) return Error("receiver down");
    return {};
  }
  Error Shutdown() override {
    std::lock_guard lock(s_->mu);
    s_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

otlp::SpanData Named(std::string name) {
  otlp::SpanData d;
  d.name = std::move(name);
  return d;
}

// Polls up to 500 times, 10 ms apart, so a slow machine gets about five seconds while a quick one
// goes on at once.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(BatchSpanProcessor, FlushExportsInBatchesAndReportsFailures) {
  auto state = std::make_shared<FakeExporter::State>();
  // A queue of 100, batches of 2 and a delay of an hour: until the processor is shut down, only a
  // full batch or a flush can cause an export.
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), {}, {}, BatchOptions{100, 2, kSecond * 3600});
  p.OnEnd(Named("a"));
  EXPECT_EQ(state->spans(), 0u);  // no timer yet, batch not full
  p.OnEnd(Named("b"));
  // A full batch goes out without being asked.
  ASSERT_TRUE(Eventually([&] { return state->spans() == 2; }));
  p.OnEnd(Named("c"));
  p.OnEnd(Named("d"));
  p.OnEnd(Named("e"));
  // An Error is true when it holds a failure, so EXPECT_FALSE asserts success. The worker may
  // already have taken some of the three spans by itself; either way all five are out once the
  // flush returns.
  EXPECT_FALSE(p.ForceFlush());
  EXPECT_EQ(state->spans(), 5u);
  {
    // How the spans are split depends on timing, so only the limit of two per batch is checked.
    std::lock_guard lock(state->mu);
    for (const auto& b : state->batches) EXPECT_LE(b.size(), 2u);
  }
  state->fail = true;
  // One span does not fill a batch, so it is the flush that exports it and gets its error.
  p.OnEnd(Named("f"));
  Error err = p.ForceFlush();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("receiver down"));
}

TEST(BatchSpanProcessor, ExportsOnTheScheduleDelay) {
  auto state = std::make_shared<FakeExporter::State>();
  // A single span stays below the batch size of 50, so only the 20 ms delay can send it while the
  // test polls.
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), {}, {}, BatchOptions{100, 50, kMillisecond * 20});
  p.OnEnd(Named("a"));
  EXPECT_TRUE(Eventually([&] { return state->spans() == 1; }));
}

TEST(BatchSpanProcessor, FullQueueDropsAndShutdownDrainsOnce) {
  auto state = std::make_shared<FakeExporter::State>();
  // Set before the processor exists, so that the very first export blocks.
  state->hold = true;
  BatchSpanProcessor p(std::make_unique<FakeExporter>(state), {}, {}, BatchOptions{3, 3, kSecond * 3600});
  // The first three fill a batch the worker takes and then blocks on.
  for (int i = 0; i < 3; ++i) p.OnEnd(Named("first"));
  // Wait until the worker has swapped the first three out. Pushing earlier could find the queue
  // still full and change the number dropped.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(state->mu);
    return state->entered == 1;
  }));
  EXPECT_EQ(p.Dropped(), 0u);
  // Three more fill the queue again; the rest are dropped.
  for (int i = 0; i < 5; ++i) p.OnEnd(Named("second"));
  // The queue of three was empty again, so of the five spans three fit and two are lost.
  EXPECT_EQ(p.Dropped(), 2u);
  // Has to come before Shutdown, which joins the worker and would otherwise wait for the held
  // export without end.
  state->release();
  EXPECT_FALSE(p.Shutdown());
  // Three from the held batch and three drained at the stop.
  EXPECT_EQ(state->spans(), 6u);
  EXPECT_TRUE(state->shut_down);
  // Later spans are dropped, later calls fail.
  p.OnEnd(Named("late"));
  // The two from the full queue and the late one.
  EXPECT_EQ(p.Dropped(), 3u);
  EXPECT_TRUE(p.ForceFlush());
  EXPECT_TRUE(p.Shutdown());
}

TEST(TracerProvider, ChildrenFollowTheParentsSampling) {
  auto state = std::make_shared<FakeExporter::State>();
  TracerProviderOptions o;
  o.exporter = std::make_unique<FakeExporter>(state);
  std::shared_ptr<TracerProvider> tp = TracerProvider::New(std::move(o));

  Span root = tp->StartSpan("root", otlp::SpanKind::kServer, SpanContext{});
  ASSERT_TRUE(root.IsRecording());
  EXPECT_TRUE(root.Context().IsSampled());
  EXPECT_FALSE(root.Data().HasParent());

  // A copy marked remote plays the part of a parent that came in with a request.
  SpanContext parent = root.Context();
  parent.remote = true;
  parent.trace_state = "a=1";
  Span child = tp->StartSpan("child", otlp::SpanKind::kServer, parent);
  EXPECT_EQ(child.Context().trace_id, parent.trace_id);
  EXPECT_NE(child.Context().span_id, parent.span_id);
  EXPECT_EQ(child.Data().parent_span_id, parent.span_id);
  EXPECT_TRUE(child.Data().parent_remote);
  EXPECT_EQ(child.Context().trace_state, "a=1");
  child.SetAttribute("k", std::string("v1"));
  child.SetAttribute("k", int64_t(2));
  // Setting a key again replaces its value, even with one of another type, instead of adding a
  // second attribute.
  ASSERT_EQ(child.Data().attributes.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(child.Data().attributes[0].value), 2);

  // Clears the sampled flag but leaves the IDs valid: the child still has a context to pass on,
  // yet records nothing.
  parent.flags = 0;
  Span unsampled = tp->StartSpan("unsampled", otlp::SpanKind::kServer, parent);
  EXPECT_TRUE(unsampled.Context().IsValid());
  EXPECT_FALSE(unsampled.IsRecording());

  child.End();
  // Ending twice must not export twice; the list below has "child" once.
  child.End();
  unsampled.End();
  root.End();
  EXPECT_FALSE(tp->Shutdown());
  std::lock_guard lock(state->mu);
  std::vector<std::string> names;
  for (const auto& b : state->batches) names.insert(names.end(), b.begin(), b.end());
  // The order is that of ending, not of starting, and the unsampled span is absent.
  EXPECT_THAT(names, ::testing::ElementsAre("child", "root"));
}

TEST(SpanExporters, ConsoleWritesOneJSONObjectPerSpan) {
  std::string out;
  std::unique_ptr<SpanExporter> e = NewConsoleExporter([&](std::string_view line) { out += line; });
  // The quotes in the name show whether the output is escaped as JSON requires.
  otlp::SpanData d = Named("GET \"/x\"");
  d.trace_id = NewTraceID();
  d.span_id = NewSpanID();
  d.parent_span_id = NewSpanID();
  d.kind = otlp::SpanKind::kServer;
  d.attributes = {{"http.response.status_code", int64_t(503)}, {"ok", false}};
  d.status = otlp::StatusCode::kError;
  otlp::Resource res;
  res.Set("webengine.name", std::string("Ferni"));
  ASSERT_FALSE(e->Export(res, {"scope", "1"}, {d, Named("second")}));
  std::vector<std::string_view> lines;
  // Only text that ends in a newline is collected, so two lines mean that both objects were
  // terminated.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(std::string_view(out).substr(start, nl - start));
  ASSERT_EQ(lines.size(), 2u);
  Result<json::Value> v = json::Parse(lines[0]);
  ASSERT_TRUE(v.ok()) << lines[0];
  EXPECT_EQ(v->find("name")->string(), "GET \"/x\"");
  EXPECT_EQ(v->find("trace_id")->string(), HexID(d.trace_id));
  EXPECT_EQ(v->find("parent_span_id")->string(), HexID(d.parent_span_id));
  EXPECT_EQ(v->find("kind")->string(), "server");
  EXPECT_EQ(v->find("status")->find("code")->string(), "error");
  EXPECT_EQ(v->find("resource")->find("webengine.name")->string(), "Ferni");
  EXPECT_EQ(v->find("attributes")->find("http.response.status_code")->number().toInt64(), 503);
}

TEST(SpanExporters, ChosenByTheEnvironment) {
  // Builds a lookup over a fixed map, in which a missing name reads as unset rather than empty.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_TRUE(SpanExporterFromEnv(env({{"OTEL_TRACES_EXPORTER", "none"}})).ok());
  EXPECT_TRUE(SpanExporterFromEnv(env({{"OTEL_TRACES_EXPORTER", "console"}})).ok());
  EXPECT_TRUE(SpanExporterFromEnv(env({})).ok());
  Result<std::unique_ptr<SpanExporter>> bogus = SpanExporterFromEnv(env({{"OTEL_TRACES_EXPORTER", "bogus"}}));
  ASSERT_FALSE(bogus.ok());
  EXPECT_THAT(bogus.error().message(), HasSubstr("OTEL_TRACES_EXPORTER: unsupported value \"bogus\""));
  // With no exporter named the choice falls on OTLP, which then refuses the protocol. The message
  // has to name the variable that caused it.
  Result<std::unique_ptr<SpanExporter>> proto =
      SpanExporterFromEnv(env({{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "http/json"}}));
  ASSERT_FALSE(proto.ok());
  EXPECT_THAT(proto.error().message(), HasSubstr("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL"));
}

}  // namespace
}  // namespace ferni::lib::trace
