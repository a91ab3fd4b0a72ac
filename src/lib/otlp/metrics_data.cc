/*
 * Turns the metrics model into the protobuf bytes of an export request and reads the collector's
 * answer back. Encoding walks the tree from resource to scope to metric to data point, and all
 * writers append to one string through a shared ProtoWriter. A nested message is opened with
 * BeginMessage, whose result must go to the matching EndMessage, innermost first. Resource lookups
 * and merging live here too, and merging is built on Set.
 */
#include "lib/otlp/metrics_data.h"

#include "lib/base/format.h"
#include "lib/otlp/encode_internal.h"
#include "lib/otlp/protobuf.h"

namespace ferni::lib::otlp {
namespace internal {
namespace {
constexpr uint32_t kKVKey = 1, kKVValue = 2;
constexpr uint32_t kAnyString = 1, kAnyBool = 2, kAnyInt = 3, kAnyDouble = 4;
}  // namespace

// Writes one attribute as a KeyValue message with an AnyValue inside. The key is left out when
// empty, but the value is passed on without a check for defaults: it belongs to a oneof, where a
// missing false or 0 would read as "no value". For {k: 5} the message is 0a 01 'k' 12 02 18 05.
void writeKeyValue(ProtoWriter& w, uint32_t field, const KeyValue& kv) {
  const size_t m = w.BeginMessage(field);
  if (!kv.key.empty()) w.String(kKVKey, kv.key);
  const size_t v = w.BeginMessage(kKVValue);
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A type added to the variant needs its own branch here, or it would end up in the final
        // one for doubles.
        if constexpr (std::is_same_v<T, std::string>) w.String(kAnyString, x);
        else if constexpr (std::is_same_v<T, bool>) w.Bool(kAnyBool, x);
        else if constexpr (std::is_same_v<T, int64_t>) w.Int64(kAnyInt, x);
        else w.Double(kAnyDouble, x);
      },
      kv.value);
  w.EndMessage(v);
  w.EndMessage(m);
}

void writeAttributes(ProtoWriter& w, uint32_t field, const std::vector<KeyValue>& attrs) {
  for (const KeyValue& kv : attrs) writeKeyValue(w, field, kv);
}

}  // namespace internal

namespace {

// Field numbers of opentelemetry.proto; fields are written in number order,
// as the reference encoders do, and proto3 defaults are left out.
namespace f {
constexpr uint32_t kRequestResourceMetrics = 1;
constexpr uint32_t kRMResource = 1, kRMScopeMetrics = 2, kRMSchemaURL = 3;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kSMScope = 1, kSMMetrics = 2, kSMSchemaURL = 3;
constexpr uint32_t kScopeName = 1, kScopeVersion = 2;
constexpr uint32_t kMetricName = 1, kMetricDescription = 2, kMetricUnit = 3, kMetricGauge = 5, kMetricSum = 7,
                   kMetricHistogram = 9;
// Gauge, Sum and Histogram use the same number for their points, so the two point writers need not
// know which message encloses them.
constexpr uint32_t kDataPoints = 1, kTemporality = 2, kIsMonotonic = 3;
constexpr uint32_t kNDPStart = 2, kNDPTime = 3, kNDPDouble = 4, kNDPInt = 6, kNDPAttributes = 7;
constexpr uint32_t kHDPStart = 2, kHDPTime = 3, kHDPCount = 4, kHDPSum = 5, kHDPBucketCounts = 6, kHDPBounds = 7,
                   kHDPAttributes = 9, kHDPMin = 11, kHDPMax = 12;
constexpr uint32_t kPartialSuccess = 1, kPSRejected = 1, kPSMessage = 2;
}  // namespace f

using internal::writeAttributes;

// A time of 0 means "not known" and is left out. The value is written even when it is 0, because
// it is a oneof and the point would otherwise have no value. Integers go out as eight fixed bytes,
// so -1 becomes eight ff bytes.
void writeNumberPoint(ProtoWriter& w, const NumberDataPoint& p) {
  const size_t m = w.BeginMessage(f::kDataPoints);
  if (p.start_time_unix_nano) w.Fixed64(f::kNDPStart, p.start_time_unix_nano);
  if (p.time_unix_nano) w.Fixed64(f::kNDPTime, p.time_unix_nano);
  if (const double* d = std::get_if<double>(&p.value)) w.Double(f::kNDPDouble, *d);
  else w.SFixed64(f::kNDPInt, std::get<int64_t>(p.value));
  writeAttributes(w, f::kNDPAttributes, p.attributes);
  w.EndMessage(m);
}

// A count of 0 may be left out, as readers take a missing count for 0. Sum, min and max are
// optional, so the test is for presence: a recorded 0.0 is still written. The sizes of the two
// arrays are not compared here; the caller must supply one more bucket count than bounds, such as
// counts {1, 2} for bounds {1.0}.
void writeHistogramPoint(ProtoWriter& w, const HistogramDataPoint& p) {
  const size_t m = w.BeginMessage(f::kDataPoints);
  if (p.start_time_unix_nano) w.Fixed64(f::kHDPStart, p.start_time_unix_nano);
  if (p.time_unix_nano) w.Fixed64(f::kHDPTime, p.time_unix_nano);
  if (p.count) w.Fixed64(f::kHDPCount, p.count);
  if (p.sum) w.Double(f::kHDPSum, *p.sum);
  w.PackedFixed64(f::kHDPBucketCounts, p.bucket_counts);
  w.PackedDouble(f::kHDPBounds, p.explicit_bounds);
  // Attributes have number 9, so they go between the bounds (7) and min (11) to keep the number
  // order.
  writeAttributes(w, f::kHDPAttributes, p.attributes);
  if (p.min) w.Double(f::kHDPMin, *p.min);
  if (p.max) w.Double(f::kHDPMax, *p.max);
  w.EndMessage(m);
}

void writeMetric(ProtoWriter& w, const Metric& metric) {
  const size_t m = w.BeginMessage(f::kSMMetrics);
  if (!metric.name.empty()) w.String(f::kMetricName, metric.name);
  if (!metric.description.empty()) w.String(f::kMetricDescription, metric.description);
  if (!metric.unit.empty()) w.String(f::kMetricUnit, metric.unit);
  if (const Gauge* g = std::get_if<Gauge>(&metric.data)) {
    const size_t d = w.BeginMessage(f::kMetricGauge);
    for (const NumberDataPoint& p : g->data_points) writeNumberPoint(w, p);
    w.EndMessage(d);
  } else if (const Sum* s = std::get_if<Sum>(&metric.data)) {
    const size_t d = w.BeginMessage(f::kMetricSum);
    for (const NumberDataPoint& p : s->data_points) writeNumberPoint(w, p);
    // The enum's values are the wire values, so they can be cast directly: kCumulative gives 10
    // 02. Renumbering the enum would change what receivers read.
    if (s->temporality != Temporality::kUnspecified) w.Varint(f::kTemporality, static_cast<uint64_t>(s->temporality));
    if (s->is_monotonic) w.Bool(f::kIsMonotonic, true);
    w.EndMessage(d);
  } else {
    // The last alternative is taken for granted; std::get throws if the variant ever holds a
    // fourth kind.
    const Histogram& h = std::get<Histogram>(metric.data);
    const size_t d = w.BeginMessage(f::kMetricHistogram);
    for (const HistogramDataPoint& p : h.data_points) writeHistogramPoint(w, p);
    if (h.temporality != Temporality::kUnspecified) w.Varint(f::kTemporality, static_cast<uint64_t>(h.temporality));
    w.EndMessage(d);
  }
  w.EndMessage(m);
}

}  // namespace

// The pointer refers into attributes, so a later Set that appends may leave it dangling.
const KeyValue* Resource::Find(std::string_view key) const {
  for (const KeyValue& kv : attributes)
    if (kv.key == key) return &kv;
  return nullptr;
}

// Replacing keeps the attribute's position. If attributes was filled directly with a key twice,
// just the first entry changes, which is also the one Find returns.
void Resource::Set(std::string_view key, std::variant<std::string, bool, int64_t, double> value) {
  for (KeyValue& kv : attributes)
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  attributes.push_back(KeyValue{std::string(key), std::move(value)});
}

// The order of base is kept and new keys follow it: {service.name: unknown, x: 1} with
// {service.name: web, y: true} gives service.name web, x 1, y true.
Resource MergeResources(const Resource& base, const Resource& overlay) {
  Resource out = base;
  for (const KeyValue& kv : overlay.attributes) out.Set(kv.key, kv.value);
  return out;
}

// An empty vector gives an empty string, which is a valid empty request. Resource and scope
// messages are opened even when they have nothing to hold, and then take two bytes, 0a 00.
std::string EncodeExportMetricsServiceRequest(const std::vector<ResourceMetrics>& resource_metrics) {
  std::string out;
  ProtoWriter w(out);
  for (const ResourceMetrics& rm : resource_metrics) {
    const size_t r = w.BeginMessage(f::kRequestResourceMetrics);
    const size_t res = w.BeginMessage(f::kRMResource);
    writeAttributes(w, f::kResourceAttributes, rm.resource.attributes);
    w.EndMessage(res);
    for (const ScopeMetrics& sm : rm.scope_metrics) {
      const size_t s = w.BeginMessage(f::kRMScopeMetrics);
      const size_t sc = w.BeginMessage(f::kSMScope);
      if (!sm.scope.name.empty()) w.String(f::kScopeName, sm.scope.name);
      if (!sm.scope.version.empty()) w.String(f::kScopeVersion, sm.scope.version);
      w.EndMessage(sc);
      for (const Metric& metric : sm.metrics) writeMetric(w, metric);
      if (!sm.schema_url.empty()) w.String(f::kSMSchemaURL, sm.schema_url);
      w.EndMessage(s);
    }
    if (!rm.schema_url.empty()) w.String(f::kRMSchemaURL, rm.schema_url);
    w.EndMessage(r);
  }
  return out;
}

// Empty data is a full success, and fields with an unexpected number or wire type are skipped. The
// bytes 0a 07 08 03 12 03 'bad' give 3 rejected points and the message "bad". If a field occurs
// twice, the later value wins.
Result<ExportPartialSuccess> DecodeExportMetricsServiceResponse(std::string_view data) {
  ExportPartialSuccess out;
  ProtoReader r(data);
  ProtoField field;
  while (r.Next(field)) {
    if (field.number != f::kPartialSuccess || field.type != WireType::kLen) continue;
    ProtoReader ps(field.bytes);
    ProtoField pf;
    while (ps.Next(pf)) {
      if (pf.number == f::kPSRejected && pf.type == WireType::kVarint)
        out.rejected_data_points = static_cast<int64_t>(pf.number_value);
      else if (pf.number == f::kPSMessage && pf.type == WireType::kLen)
        out.error_message.assign(pf.bytes);
    }
    // Next returns false at the end and on malformed input alike, so Err has to be asked after the
    // loop to tell them apart.
    if (ps.Err()) return Errorf("decoding export response: %v", ps.Err());
  }
  if (r.Err()) return Errorf("decoding export response: %v", r.Err());
  return out;
}

}  // namespace ferni::lib::otlp
