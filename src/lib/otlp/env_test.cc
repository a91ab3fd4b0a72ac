/*
 * Checks how OpenTelemetry variables turn into export settings, errors and resource attributes.
 * The tests pass maps through Env to the FromEnv functions, mostly from tables of cases, and
 * compare the resulting endpoint, protocol and timeout or the text of the error. Each call gets
 * its own map, so no case sees another's variables.
 */
#include "lib/otlp/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ferni::lib::otlp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The map moves into the closure, so the lookup owns its variables. A name that is not in the map
// gives nullopt, while one mapped to an empty string would give that empty string, so unset and
// empty stay distinct.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(MetricsExportSettings, DefaultsAndOverrides) {
  // With no variables set, the values below are the defaults. All but the endpoint repeat the
  // initializers of ExportSettings and MetricsExportSettings, so a change there must be made here
  // too; the endpoint has no initializer and is worked out by the parser.
  Result<MetricsExportSettings> d = MetricsExportSettingsFromEnv(Env({}));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(d->enabled);
  EXPECT_EQ(d->protocol, ExportProtocol::kHTTPProtobuf);
  EXPECT_EQ(d->endpoint, "http://localhost:4318/v1/metrics");
  EXPECT_EQ(d->timeout, kSecond * 10);
  EXPECT_EQ(d->interval, kSecond * 60);
  EXPECT_EQ(d->export_timeout, kSecond * 30);
  EXPECT_FALSE(d->gzip);
  EXPECT_TRUE(d->producers.empty());
  EXPECT_FALSE(d->none_producers);

  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;
    ExportProtocol protocol;
  };
  const Case cases[] = {
      // The general endpoint is a base; the signal's own is the whole URL.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}}, "http://collector:4318/v1/metrics",
       ExportProtocol::kHTTPProtobuf},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector/otlp/"}}, "https://collector/otlp/v1/metrics",
       ExportProtocol::kHTTPProtobuf},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://ignored:1"}, {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m:2/x"}},
       "http://m:2/x", ExportProtocol::kHTTPProtobuf},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, "http://localhost:4317", ExportProtocol::kGRPC},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"}},
       "http://localhost:4318/v1/metrics", ExportProtocol::kHTTPProtobuf},
      // A bare gRPC address is TLS unless said otherwise.
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4317"}},
       "https://collector:4317", ExportProtocol::kGRPC},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4317"},
        {"OTEL_EXPORTER_OTLP_INSECURE", "true"}},
       "http://collector:4317", ExportProtocol::kGRPC},
  };
  for (const Case& c : cases) {
    Result<MetricsExportSettings> s = MetricsExportSettingsFromEnv(Env(c.env));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->endpoint, c.endpoint);
    EXPECT_EQ(s->protocol, c.protocol);
  }

  // Header entries are split at commas before they are percent-decoded, so "a%2Cb" stays one value
  // and becomes "a,b"; blanks around the name and the value are dropped. Times are plain
  // milliseconds: "2500" is 2.5 seconds.
  Result<MetricsExportSettings> s = MetricsExportSettingsFromEnv(Env({
      {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20secret, x-tenant = a%2Cb"},
      {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "2500"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
      {"OTEL_METRIC_EXPORT_INTERVAL", "1000"},
      {"OTEL_METRIC_EXPORT_TIMEOUT", "500"},
      {"OTEL_METRICS_PRODUCERS", "prometheus"},
  }));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->headers.size(), 2u);
  EXPECT_EQ(s->headers[0], (std::pair<std::string, std::string>{"authorization", "Bearer secret"}));
  EXPECT_EQ(s->headers[1], (std::pair<std::string, std::string>{"x-tenant", "a,b"}));
  EXPECT_EQ(s->timeout, kMillisecond * 2500);
  EXPECT_TRUE(s->gzip);
  EXPECT_EQ(s->interval, kSecond);
  EXPECT_EQ(s->export_timeout, kMillisecond * 500);
  EXPECT_EQ(s->producers, std::vector<std::string>{"prometheus"});

  // "none" is a valid value for both variables and is recorded in a flag rather than reported as
  // an error.
  Result<MetricsExportSettings> none =
      MetricsExportSettingsFromEnv(Env({{"OTEL_METRICS_EXPORTER", "none"}, {"OTEL_METRICS_PRODUCERS", "none"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->enabled);
  EXPECT_TRUE(none->none_producers);
}

TEST(MetricsExportSettings, BadValuesFailWithoutQuotingSecrets) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Entries are counted from 1, so "authorization=s3cret,broken" fails at entry 2, which has no
  // "=". In the "x-key" row, "%0d%0a" is a line break only once decoded, so the check has to look
  // at the decoded value; the error names the header but must not show what it holds.
  const Case cases[] = {
      {{{"OTEL_METRICS_EXPORTER", "prometheus"}}, R"(OTEL_METRICS_EXPORTER: unsupported value "prometheus")"},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}}, R"(OTEL_EXPORTER_OTLP_PROTOCOL: unsupported protocol)"},
      {{{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "ftp://x"}}, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT: invalid endpoint"},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}, R"(OTEL_EXPORTER_OTLP_TIMEOUT: invalid number of milliseconds)"},
      {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "br"}}, "unsupported compression"},
      {{{"OTEL_METRICS_PRODUCERS", "opencensus"}}, R"(unsupported producer "opencensus")"},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "authorization=s3cret,broken"}}, "OTEL_EXPORTER_OTLP_HEADERS: entry 2"},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "x-key=s3cret%0d%0aInjected: 1"}}, R"(header "x-key" has an invalid)"},
      {{{"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", "/c.pem"}}, "must be given together"},
  };
  for (const Case& c : cases) {
    Result<MetricsExportSettings> s = MetricsExportSettingsFromEnv(Env(c.env));
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_THAT(s.error().message(), HasSubstr(c.message));
    EXPECT_THAT(s.error().message(), Not(HasSubstr("s3cret")));
  }
}

TEST(TraceExportSettings, TracesVariablesWinAndMetricsOnesDoNotApply) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;
    ExportProtocol protocol;
    Duration timeout;
  };
  // The metrics endpoint and the metrics protocol in two of the rows must leave the trace settings
  // alone. Where both forms are set, as with the protocol in the fourth row, the traces one wins;
  // where only the general one is, as with the 500 ms timeout, it still applies.
  const Case cases[] = {
      {{}, "http://localhost:4318/v1/traces", ExportProtocol::kHTTPProtobuf, kSecond * 10},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m/x"}},
       "http://c:4318/v1/traces", ExportProtocol::kHTTPProtobuf, kSecond * 10},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:1/custom"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "500"}},
       "http://t:1/custom", ExportProtocol::kHTTPProtobuf, kMillisecond * 500},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "t:4317"},
        {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "true"},
        {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "250"}},
       "http://t:4317", ExportProtocol::kGRPC, kMillisecond * 250},
      {{{"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "grpc"}}, "http://localhost:4318/v1/traces",
       ExportProtocol::kHTTPProtobuf, kSecond * 10},
  };
  for (const Case& c : cases) {
    Result<ExportSettings> s = TraceExportSettingsFromEnv(Env(c.env));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->signal, Signal::kTraces);
    EXPECT_EQ(s->endpoint, c.endpoint);
    EXPECT_EQ(s->protocol, c.protocol) << c.endpoint;
    EXPECT_EQ(s->timeout, c.timeout) << c.endpoint;
  }
  // The error has to name the variable that held the bad value, here the traces one and not the
  // general OTEL_EXPORTER_OTLP_COMPRESSION.
  Result<ExportSettings> bad = TraceExportSettingsFromEnv(Env({{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "br"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION"));
}

TEST(ResourceFromEnv, AttributesAndServiceName) {
  Result<Resource> r = ResourceFromEnv(
      Env({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a,deployment.environment=prod%20eu"},
           {"OTEL_SERVICE_NAME", "web"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::get<std::string>(r->Find("service.name")->value), "web");
  EXPECT_EQ(std::get<std::string>(r->Find("deployment.environment")->value), "prod eu");

  // An entry without "=" fails the whole list instead of being skipped.
  EXPECT_FALSE(ResourceFromEnv(Env({{"OTEL_RESOURCE_ATTRIBUTES", "novalue"}})).ok());

  const Resource d = DefaultResource();
  // The rest of the value is the program's name, which depends on the test binary, so only the
  // prefix is compared.
  EXPECT_THAT(std::get<std::string>(d.Find("service.name")->value), ::testing::StartsWith("unknown_service:"));
  EXPECT_EQ(std::get<std::string>(d.Find("telemetry.sdk.language")->value), "cpp");
}

}  // namespace
}  // namespace ferni::lib::otlp
