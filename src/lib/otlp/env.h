// The standard OpenTelemetry environment variables that configure OTLP
// export of metrics and traces (OTEL_METRICS_EXPORTER, OTEL_EXPORTER_OTLP_*,
// OTEL_METRIC_EXPORT_*, OTEL_METRICS_PRODUCERS) and the resource
// (OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME). Signal-specific variables
// (..._METRICS_..., ..._TRACES_...) win over the general ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/otlp/metrics_data.h"
#include "lib/time/duration.h"

namespace ferni::lib::otlp {

// The value of an environment variable; nullopt when unset. Tests pass a map.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup ProcessEnvironment();

enum class ExportProtocol { kHTTPProtobuf, kGRPC };

// What is exported: decides the signal's variables, URL path and gRPC method.
enum class Signal { kMetrics, kTraces };

// How one signal reaches its OTLP receiver.
struct ExportSettings {
  Signal signal = Signal::kMetrics;
  // False for OTEL_METRICS_EXPORTER "none": nothing is sent.
  bool enabled = true;
  ExportProtocol protocol = ExportProtocol::kHTTPProtobuf;
  // Where requests go: for http/protobuf the whole URL (".../v1/metrics"),
  // for gRPC the scheme and authority.
  std::string endpoint;
  // Sent with every export. Often credentials: never log the values.
  std::vector<std::pair<std::string, std::string>> headers;
  // One export attempt, retries included.
  Duration timeout = kSecond * 10;
  bool gzip = false;
  // PEM files: trusted roots instead of the system's, and a client
  // certificate with its key.
  std::string ca_file;
  std::string client_certificate_file;
  std::string client_key_file;
};

struct MetricsExportSettings : ExportSettings {
  // The periodic reader: how often it exports, and how long one collection
  // and export may take.
  Duration interval = kSecond * 60;
  Duration export_timeout = kSecond * 30;

  // OTEL_METRICS_PRODUCERS: "prometheus" entries; empty when the variable
  // names none (the caller's fallback producer applies). none_producers is
  // set when it says "none".
  std::vector<std::string> producers;
  bool none_producers = false;
};

// Reads the settings; an unsupported or malformed value is an error naming
// the variable (header values are never quoted in errors).
Result<MetricsExportSettings> MetricsExportSettingsFromEnv(const EnvLookup& env);

// The connection settings of trace export (OTEL_EXPORTER_OTLP_TRACES_* over
// OTEL_EXPORTER_OTLP_*). Which exporter runs at all (OTEL_TRACES_EXPORTER)
// is the trace layer's choice.
Result<ExportSettings> TraceExportSettingsFromEnv(const EnvLookup& env);

// The attributes of OTEL_RESOURCE_ATTRIBUTES ("k1=v1,k2=v2", values
// percent-decoded) with OTEL_SERVICE_NAME as "service.name" over them.
Result<Resource> ResourceFromEnv(const EnvLookup& env);

// What every export carries unless overridden: "service.name"
// ("unknown_service:" and the program name) and "telemetry.sdk.language".
Resource DefaultResource();

}  // namespace ferni::lib::otlp
