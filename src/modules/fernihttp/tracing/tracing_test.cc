/*
 * Runs configured routes against a provider whose exporter keeps its spans in memory, then checks
 * the spans, the context passed on and the user count. The provider belongs to the whole process,
 * so each test has to bring the count back to zero. Otherwise the next Seed would be handed the
 * old provider and its own Captured would stay empty. Ending a Generation cleans up its handlers,
 * which is why many tests put one in an inner block.
 */
#include "modules/fernihttp/tracing/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/trace/span_context.h"
#include "modules/fernihttp/staticresp/test_util.h"
#include "modules/fernihttp/tracing/tracer_provider.h"

namespace ferni::fernihttp::tracing {
namespace {

using ::testing::HasSubstr;
using testing::Generation;
using testing::MakeRequest;

// Keeps the spans it is given; the test reads them after a flush.
struct Captured {
  // Guards the fields below, since a batching provider may export from a thread other than the
  // test's.
  std::mutex mu;
  std::vector<lib::otlp::SpanData> spans;
  lib::otlp::Resource resource;
  bool shut_down = false;
  // Set before the provider is used; makes the exporter's Shutdown report an error.
  bool fail_shutdown = false;
};

class CapturingExporter final : public lib::trace::SpanExporter {
 public:
  // Ownership is shared because the provider owns the exporter and may destroy it, while the test
  // still reads what was captured.
  explicit CapturingExporter(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  lib::Error Export(const lib::otlp::Resource& resource, const lib::otlp::InstrumentationScope&,
                    const std::vector<lib::otlp::SpanData>& spans) override {
    std::lock_guard lock(c_->mu);
    c_->resource = resource;
    // Appended, so the spans of several exports add up, whereas resource keeps only the latest.
    c_->spans.insert(c_->spans.end(), spans.begin(), spans.end());
    return {};
  }
  lib::Error Shutdown() override {
    std::lock_guard lock(c_->mu);
    // Set before the failure check, so an attempted shutdown shows even when it reports an error.
    c_->shut_down = true;
    if (c_->fail_shutdown) return lib::Error("collector gone");
    return {};
  }

 private:
  std::shared_ptr<Captured> c_;
};

// Takes one use of the process's provider, making it over a capturing
// exporter when there is none (as the first handler would).
std::shared_ptr<lib::trace::TracerProvider> Seed(const std::shared_ptr<Captured>& c) {
  // If a provider already exists, this callback does not run and c receives nothing.
  auto p = getTracerProvider([&]() -> lib::Result<lib::trace::TracerProviderOptions> {
    lib::trace::TracerProviderOptions o;
    o.exporter = std::make_unique<CapturingExporter>(c);
    // One hour, so that the timer does not export during a test; spans then arrive when the
    // provider is flushed. The check for a still queued span relies on this.
    o.batch.schedule_delay = lib::kSecond * 3600;
    return o;
  });
  // Throws because the ASSERT macros return void and cannot be used in a function with a result.
  if (!p.ok()) throw std::runtime_error(p.error().message());
  return *p;
}

// Gives the first match, or null when the key is absent. The pointer leads into s, so it must not
// outlive it.
const lib::otlp::KeyValue* Attr(const lib::otlp::SpanData& s, std::string_view key) {
  for (const auto& kv : s.attributes)
    if (kv.key == key) return &kv;
  return nullptr;
}

// Sets a variable for the length of a scope. Leaving the scope removes it, whatever it held
// before. Only the pointer to the name is kept, so the name must outlive the object, as a literal
// does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The tracing handler refers to a variable that the vars handler sets after it, and to one that is
// never set. The last handler echoes the header and both ID variables, separated by bars, so a
// test can split the body into three parts.
constexpr std::string_view kRoutes = R"([{"handle":[
  {"handler":"tracing","span":"{http.request.method} {http.request.uri.path}",
   "span_attributes":{"later":"{http.vars.later}","missing":"x{http.vars.nothing}y"}},
  {"handler":"vars","later":"set-later"},
  {"handler":"static_response","body":"{http.request.header.traceparent}|{http.vars.trace_id}|{http.vars.span_id}"}]}])";

TEST(Tracing, ContinuesTheTraceAndPassesItOn) {
  auto captured = std::make_shared<Captured>();
  // Seeded before the routes are provisioned, so that the tracing handler shares the capturing
  // provider and does not make one from the environment.
  std::shared_ptr<lib::trace::TracerProvider> provider = Seed(captured);
  const std::string incoming_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string incoming_span = "00f067aa0ba902b7";
  {
    Generation g;
    RouteList routes = g.Routes(kRoutes);
    // One use is the seed's, the other the tracing handler's.
    EXPECT_EQ(tracerProviderUsers(), 2u);
    std::vector<std::string> log_fields;
    auto served = testing::ServeRoutes(
        routes,
        MakeRequest("GET", "/some/path", "",
                    {{"traceparent", "00-" + incoming_trace + "-" + incoming_span + "-01"}, {"User-Agent", "t/1"}}),
        nullptr, [&](lib::http::Request& r) {
          for (const auto& f : StateOf(r)->extra_log_fields().fields())
            log_fields.push_back(std::string(f.key()) + "=" + std::string(f.stringValue()));
        });
    ASSERT_FALSE(served->err) << served->err.message();
    // The request as passed on carries the new span; the variables hold it.
    std::vector<std::string> parts;
    for (std::string_view p : lib::Split(served->w.body, "|")) parts.emplace_back(p);
    ASSERT_EQ(parts.size(), 3u) << served->w.body;
    // A traceparent is version, trace ID, parent span ID and flags. Only the parent changes, from
    // the client's span to the new one; the sampled flag 01 is kept.
    EXPECT_EQ(parts[0], "00-" + incoming_trace + "-" + parts[2] + "-01");
    EXPECT_EQ(parts[1], incoming_trace);
    EXPECT_NE(parts[2], incoming_span);
    EXPECT_THAT(log_fields, ::testing::ElementsAre("traceID=" + incoming_trace, "spanID=" + parts[2]));

    // A request without a context starts a trace; a span name without placeholders.
    auto fresh = testing::ServeRoutes(routes, MakeRequest("POST", "/other"));
    ASSERT_FALSE(fresh->err);
    EXPECT_NE(lib::Split(fresh->w.body, "|")[1], incoming_trace);

    // Both spans are still in the batch and have to be flushed out. The lock comes after the flush
    // because Export takes the same mutex, and holding it here could block the flush for good.
    ASSERT_FALSE(provider->ForceFlush());
    std::lock_guard lock(captured->mu);
    ASSERT_EQ(captured->spans.size(), 2u);
    const lib::otlp::SpanData& s = captured->spans[0];
    EXPECT_EQ(s.name, "GET /some/path");
    EXPECT_EQ(s.kind, lib::otlp::SpanKind::kServer);
    EXPECT_EQ(lib::trace::HexID(s.trace_id), incoming_trace);
    EXPECT_EQ(lib::trace::HexID(s.parent_span_id), incoming_span);
    EXPECT_EQ(lib::trace::HexID(s.span_id), parts[2]);
    EXPECT_TRUE(s.parent_remote);
    // Set after the later handler ran; unknown placeholders become empty.
    EXPECT_EQ(std::get<std::string>(Attr(s, "later")->value), "set-later");
    EXPECT_EQ(std::get<std::string>(Attr(s, "missing")->value), "xy");
    EXPECT_EQ(std::get<int64_t>(Attr(s, "http.response.status_code")->value), 200);
    EXPECT_EQ(std::get<std::string>(Attr(s, "http.request.method")->value), "GET");
    EXPECT_EQ(std::get<std::string>(Attr(s, "url.path")->value), "/some/path");
    EXPECT_EQ(std::get<std::string>(Attr(s, "user_agent.original")->value), "t/1");
    EXPECT_EQ(captured->spans[1].name, "POST /other");
    // The second request had no traceparent, so its span is a root.
    EXPECT_FALSE(captured->spans[1].HasParent());
  }
  // The configuration's handler gave its use back; the seed's keeps it.
  EXPECT_EQ(tracerProviderUsers(), 1u);
  EXPECT_FALSE(captured->shut_down);
  EXPECT_FALSE(cleanupTracerProvider(lib::log::Logger()));
  EXPECT_EQ(tracerProviderUsers(), 0u);
  EXPECT_TRUE(captured->shut_down);
}

TEST(Tracing, ProviderOutlivesReloadsAndIsFlushedByTheLastUser) {
  auto captured = std::make_shared<Captured>();
  std::shared_ptr<lib::trace::TracerProvider> provider = Seed(captured);
  auto old_gen = std::make_unique<Generation>();
  RouteList old_routes = old_gen->Routes(R"([{"handle":[{"handler":"tracing"},{"handler":"tracing","span":"b"}]}])");
  // One for the seed and one for each of the two tracing handlers; uses are counted per handler,
  // not per configuration.
  EXPECT_EQ(tracerProviderUsers(), 3u);
  // A reload provisions the new configuration before the old one goes.
  auto new_gen = std::make_unique<Generation>();
  RouteList routes = new_gen->Routes(R"([{"handle":[{"handler":"tracing"}]}])");
  // The count goes from 4 to 2 here, and to 1 with the seed's cleanup. It never reaches 0, so the
  // provider lives on with only the new handler using it.
  old_gen.reset();
  EXPECT_FALSE(cleanupTracerProvider(lib::log::Logger()));  // the seed's use
  EXPECT_EQ(tracerProviderUsers(), 1u);
  EXPECT_FALSE(captured->shut_down);

  ASSERT_FALSE(testing::ServeRoutes(routes, MakeRequest("GET", "/"))->err);
  {
    std::lock_guard lock(captured->mu);
    EXPECT_TRUE(captured->spans.empty());  // still queued
  }
  // The last user flushes the pending span, then shuts the provider down.
  new_gen.reset();
  EXPECT_EQ(tracerProviderUsers(), 0u);
  {
    std::lock_guard lock(captured->mu);
    ASSERT_EQ(captured->spans.size(), 1u);
    // The route gives no span name, so the default applies.
    EXPECT_EQ(captured->spans[0].name, "handler");
    EXPECT_TRUE(captured->shut_down);
  }
  // The next use makes a new provider.
  bool made = false;
  auto again = getTracerProvider([&]() -> lib::Result<lib::trace::TracerProviderOptions> {
    made = true;
    return lib::trace::TracerProviderOptions{};
  });
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(made);
  // The test still holds the old provider, so its address cannot have been reused and the
  // comparison means something.
  EXPECT_NE(again->get(), provider.get());
  EXPECT_FALSE(cleanupTracerProvider(lib::log::Logger()));
}

TEST(Tracing, AProviderWhoseShutdownFailedIsForgotten) {
  auto captured = std::make_shared<Captured>();
  captured->fail_shutdown = true;
  std::shared_ptr<lib::trace::TracerProvider> first = Seed(captured);
  lib::Error err;
  {
    Generation g;
    RouteList routes = g.Routes(R"([{"handle":[{"handler":"tracing"}]}])");
    // The seed goes first, leaving the handler as the last user, so that the failing shutdown
    // happens in its Cleanup.
    EXPECT_FALSE(cleanupTracerProvider(lib::log::Logger()));  // the seed's use
    // The module's cleanup reports the failure (ending the generation then
    // finds nothing left to give back).
    for (const auto& route : routes)
      for (const auto& h : route.handlers)
        if (auto* t = dynamic_cast<Tracing*>(h)) err = t->Cleanup();
  }
  // The outer prefix comes from Tracing::Cleanup, the inner one from cleanupTracerProvider, and
  // the rest from the exporter.
  EXPECT_EQ(err.message(), "tracerProvider shutdown: tracerProvider shutdown error: collector gone");
  EXPECT_EQ(tracerProviderUsers(), 0u);
  // Not handed out again: a shut-down provider would export nothing.
  std::shared_ptr<lib::trace::TracerProvider> second = Seed(std::make_shared<Captured>());
  EXPECT_NE(second.get(), first.get());
  EXPECT_FALSE(cleanupTracerProvider(lib::log::Logger()));
}

TEST(Tracing, FailedProvisioningTakesAndGivesBackNothing) {
  auto captured = std::make_shared<Captured>();
  // The returned pointer is dropped, but the process's record keeps the provider and the count of
  // 1.
  Seed(captured);
  {
    // The propagator is built before the provider is asked for, so this fails without touching the
    // count.
    ScopedEnv env("OTEL_PROPAGATORS", "tracecontext,bogus");
    Generation g;
    EXPECT_THAT(g.RoutesError(R"([{"handle":[{"handler":"tracing"}]}])"), HasSubstr("unsupported propagator"));
  }
  // The failed handler's cleanup left the other user's provider alone.
  EXPECT_EQ(tracerProviderUsers(), 1u);
  EXPECT_FALSE(captured->shut_down);
  EXPECT_FALSE(cleanupTracerProvider(lib::log::Logger()));

  // Without a provider the exporter is made from the environment.
  ScopedEnv env("OTEL_TRACES_EXPORTER", "bogus");
  Generation g;
  // The count is 0 by now, so the options callback runs and reads the exporter variable. With a
  // provider in place it would not be read.
  EXPECT_THAT(g.RoutesError(R"([{"handle":[{"handler":"tracing"}]}])"),
              HasSubstr("creating trace exporter error: OTEL_TRACES_EXPORTER: unsupported value \"bogus\""));
  // Failing options return before the count is raised.
  EXPECT_EQ(tracerProviderUsers(), 0u);
}

TEST(Tracing, BadResourceAttributesFailProvisioning) {
  // The variable takes key=value pairs, and this text has no equals sign. The resource is built
  // first, so its error is the one reported.
  ScopedEnv bad("OTEL_RESOURCE_ATTRIBUTES", "broken");
  Generation g;
  EXPECT_THAT(g.RoutesError(R"([{"handle":[{"handler":"tracing"}]}])"), HasSubstr("creating resource error: "));
  EXPECT_EQ(tracerProviderUsers(), 0u);
}

}  // namespace
}  // namespace ferni::fernihttp::tracing
