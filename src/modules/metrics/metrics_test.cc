/*
 * Tests the site-level metrics module from three sides: registration and JSON decoding, serving
 * through a provisioned instance, and parsing, both by UnmarshalVoviridod alone and through the
 * registered directive. The parsing tables hold accepted and refused input side by side, since
 * JSON and error text are compared as one string. Serving goes through serveOnce, which gives each
 * case its own context and module.
 */
#include "modules/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/admin_route_test_support.h"
#include "ferni/config.h"
#include "ferni/context.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::metrics {
namespace {

using ferni::testing::MakeRequest;
using ferni::testing::RecordingWriter;
using ferni::testing::RunOnRuntime;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace httpfernifile = ferniconfig::httpfernifile;
namespace voviridod = ferniconfig::voviridod;

// Throws on a lexer error, so a malformed test text fails the test at once instead of reaching the
// parser. "Testfile" is the name that the expected messages cite.
voviridod::Dispenser tokens(std::string_view text) {
  Result<std::vector<voviridod::Token>> t = voviridod::Tokenize(text, "Testfile");
  if (!t) throw std::runtime_error(t.error().message());
  return voviridod::Dispenser(std::move(*t));
}

TEST(MetricsModule, RegisteredAndDecoded) {
  // The admin module is looked up although its header is not included here, so its object file has
  // to be linked into this test as well.
  for (const char* id : {"http.handlers.metrics", "admin.api.metrics"}) EXPECT_TRUE(GetModule(id).ok()) << id;
  Result<ModuleInfo> info = GetModule("http.handlers.metrics");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> module = info->New();
  // An Error that tests false means the JSON was decoded; the record ties the type-erased fields
  // to this very instance.
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"disable_openmetrics":true})", *info->type, info->record(module.get())));
  EXPECT_TRUE(dynamic_cast<Metrics&>(*module).disable_openmetrics);
  // omitempty drops the default false, so an untouched module marshals to an empty object.
  EXPECT_EQ(*MarshalModule(Metrics()), "{}");
  // Module and MiddlewareHandler are separate bases of Metrics, so only a dynamic_cast can cross
  // from one to the other.
  EXPECT_NE(dynamic_cast<fernihttp::MiddlewareHandler*>(module.get()), nullptr);
}

TEST(MetricsModule, ProvisionNeedsARegistry) {
  // Provision checks the registry before it asks for a logger, so a bare context is enough to
  // reach this error.
  Context bare;
  Metrics m;
  Error err = m.Provision(bare);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no metrics registry found");
}

// Serves one request through a provisioned handler whose next handler records
// being called.
struct Served {
  RecordingWriter w;
  Error err;
  bool next_called = false;
};
Served serveOnce(bool disable_open_metrics, std::string_view accept) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  Metrics m;
  // Has to come before Provision, which reads the flag once while building the handler.
  m.disable_openmetrics = disable_open_metrics;
  Served s;
  // On failure the writer stays untouched and err carries the reason, which the caller's check on
  // s.err then prints.
  if (Error err = m.Provision(ctx)) {
    s.err = err;
    return s;
  }
  // Capturing s by reference holds because RunOnRuntime completes the request before serveOnce
  // returns.
  fernihttp::HandlerFunc next([&s](lib::http::ResponseWriter&, lib::http::Request&) -> lib::async::Task<Error> {
    s.next_called = true;
    co_return Error{};
  });
  lib::http::Request r = MakeRequest("GET", "/metrics", {}, {{"Accept", accept}});
  s.err = RunOnRuntime(m.ServeHTTP(s.w, r, next));
  cancel();
  return s;
}

TEST(MetricsModule, ServesTheContextRegistryAndNeverCallsNext) {
  constexpr std::string_view kAskOpenMetrics = "application/openmetrics-text; version=1.0.0";
  struct Case {
    bool disable;
    std::string_view accept;
    // Only the start is compared, because the full value goes on with further parameters such as
    // the charset.
    std::string_view want_type_prefix;
  };
  const Case cases[] = {
      {false, kAskOpenMetrics, "application/openmetrics-text"},
      {true, kAskOpenMetrics, "text/plain; version=0.0.4"},
      {false, "text/plain", "text/plain; version=0.0.4"},
  };
  for (const Case& c : cases) {
    Served s = serveOnce(c.disable, c.accept);
    SCOPED_TRACE(::testing::Message() << c.disable << " " << c.accept);
    EXPECT_FALSE(s.err) << s.err.message();
    EXPECT_FALSE(s.next_called);
    EXPECT_EQ(s.w.status, 200);
    EXPECT_TRUE(s.w.header.Get("Content-Type").starts_with(c.want_type_prefix)) << s.w.header.Get("Content-Type");
    // The core's collectors are in every generation's registry.
    EXPECT_THAT(s.w.body, HasSubstr("ferni_config_last_reload_successful"));
  }
}

// The directive's block alone, as UnmarshalVoviridod reads it.
TEST(MetricsVoviridod, Block) {
  struct Case {
    std::string_view text;
    std::string_view want;  // JSON, or the error
  };
  const Case cases[] = {
      {"metrics", "{}"},
      {"metrics {\n}", "{}"},
      {"metrics {\n  disable_openmetrics\n}", R"({"disable_openmetrics":true})"},
      {"metrics foo", "wrong argument count or unexpected line ending after 'foo', at Testfile:1"},
      {"metrics {\n  bogus\n}", "unrecognized subdirective \"bogus\", at Testfile:2"},
      // An entry's argument comes back as an entry of its own.
      {"metrics {\n  disable_openmetrics yes\n}", "unrecognized subdirective \"yes\", at Testfile:2"},
  };
  for (const Case& c : cases) {
    voviridod::Dispenser d = tokens(c.text);
    Metrics m;
    Error err = m.UnmarshalVoviridod(d);
    // A case that wrongly parses shows its JSON where a message was wanted, and a wrongly refused
    // one shows the message, so either mismatch explains itself.
    EXPECT_EQ(err ? err.message() : *MarshalModule(m), c.want) << c.text;
  }
}

// The registered directive: matcher token, block, route.
TEST(MetricsVoviridod, DirectiveBuildsARoute) {
  const httpfernifile::UnmarshalFunc* directive = httpfernifile::GetDirective("metrics");
  ASSERT_NE(directive, nullptr);
  // Only @internal is defined: it expands to its remote_ip matcher, while @nowhere fails the
  // lookup.
  const httpfernifile::MatcherDefinitions defs{
      {"@internal", {{"remote_ip", lib::json::RawJSON(R"({"ranges":["10.0.0.0/8"]})")}}}};
  struct Case {
    std::string_view text;
    std::string_view want;  // the route's JSON, or the error
  };
  // "*" matches everything and so adds no match to the route, while "/metrics" becomes a path
  // matcher. "foo" starts with neither "/" nor "@", so it is left to the directive, which refuses
  // it as an argument.
  const Case cases[] = {
      {"metrics", R"({"handle":[{"handler":"metrics"}]})"},
      {"metrics *", R"({"handle":[{"handler":"metrics"}]})"},
      {"metrics /metrics", R"({"match":[{"path":["/metrics"]}],"handle":[{"handler":"metrics"}]})"},
      {"metrics @internal {\n  disable_openmetrics\n}",
       R"({"match":[{"remote_ip":{"ranges":["10.0.0.0/8"]}}],"handle":[{"disable_openmetrics":true,"handler":"metrics"}]})"},
      {"metrics @nowhere", "unrecognized matcher name: @nowhere, at Testfile:1"},
      {"metrics foo", "wrong argument count or unexpected line ending after 'foo', at Testfile:1"},
      {"metrics /metrics extra", "wrong argument count or unexpected line ending after 'extra', at Testfile:1"},
  };
  for (const Case& c : cases) {
    std::vector<ferniconfig::Warning> warnings;
    httpfernifile::Helper h(tokens(c.text), &warnings, &defs);
    Result<std::vector<httpfernifile::ConfigValue>> values = (*directive)(h);
    std::string got;
    if (!values) {
      got = values.error().message();
    } else {
      // Asserted rather than expected, because at(0) would throw on an empty list.
      ASSERT_EQ(values->size(), 1u) << c.text;
      EXPECT_EQ(values->at(0).Class, "route");
      // The any_cast throws if Value holds another type, so this line also checks that the
      // directive produced a Route.
      got = *lib::json::Marshal(std::any_cast<const fernihttp::Route&>(values->at(0).Value));
    }
    EXPECT_EQ(got, c.want) << c.text;
    // Checked for refused input too: a problem has to come back as the error, not as a warning.
    EXPECT_TRUE(warnings.empty()) << c.text;
  }
}

}  // namespace
}  // namespace ferni::metrics
