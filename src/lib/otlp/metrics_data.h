// The OTLP metrics data model (opentelemetry.proto.metrics.v1) as plain
// values, and its encoding as an ExportMetricsServiceRequest: resources,
// instrumentation scopes, and sums, gauges and explicit-bucket histograms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::otlp {

// An attribute: a key and a string, boolean, integer or floating-point value.
struct KeyValue {
  std::string key;
  std::variant<std::string, bool, int64_t, double> value;
};

struct Resource {
  std::vector<KeyValue> attributes;

  // The value of key, or nullptr.
  const KeyValue* Find(std::string_view key) const;
  // Sets key (replacing its value when present, else appending).
  void Set(std::string_view key, std::variant<std::string, bool, int64_t, double> value);
};

// base with the attributes of overlay added; overlay wins on equal keys.
Resource MergeResources(const Resource& base, const Resource& overlay);

struct InstrumentationScope {
  std::string name;
  std::string version;
};

enum class Temporality : int { kUnspecified = 0, kDelta = 1, kCumulative = 2 };

struct NumberDataPoint {
  std::vector<KeyValue> attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  std::variant<double, int64_t> value = 0.0;
};

struct HistogramDataPoint {
  std::vector<KeyValue> attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  uint64_t count = 0;
  std::optional<double> sum;
  // One count per bucket, not cumulative: explicit_bounds.size() + 1 of them
  // (the last bucket is above the highest bound).
  std::vector<uint64_t> bucket_counts;
  std::vector<double> explicit_bounds;
  std::optional<double> min;
  std::optional<double> max;
};

struct Gauge {
  std::vector<NumberDataPoint> data_points;
};

struct Sum {
  std::vector<NumberDataPoint> data_points;
  Temporality temporality = Temporality::kCumulative;
  bool is_monotonic = false;
};

struct Histogram {
  std::vector<HistogramDataPoint> data_points;
  Temporality temporality = Temporality::kCumulative;
};

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  std::variant<Gauge, Sum, Histogram> data;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<Metric> metrics;
  std::string schema_url;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
  std::string schema_url;
};

// The protobuf encoding of an ExportMetricsServiceRequest holding these.
std::string EncodeExportMetricsServiceRequest(const std::vector<ResourceMetrics>& resource_metrics);

// What a collector answers an export with: the data points it rejected and
// its message, both empty on full success.
struct ExportPartialSuccess {
  int64_t rejected_data_points = 0;
  std::string error_message;
};
// Decodes an ExportMetricsServiceResponse.
Result<ExportPartialSuccess> DecodeExportMetricsServiceResponse(std::string_view data);

}  // namespace ferni::lib::otlp
