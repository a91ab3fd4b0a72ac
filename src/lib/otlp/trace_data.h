// The OTLP trace data model (opentelemetry.proto.trace.v1) as plain values,
// the few parts a server span needs, and its encoding as an
// ExportTraceServiceRequest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/otlp/metrics_data.h"

namespace ferni::lib::otlp {

enum class SpanKind : int { kUnspecified = 0, kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

struct SpanData {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  // All zero for a root span.
  std::array<uint8_t, 8> parent_span_id{};
  std::string trace_state;
  // The W3C trace flags (bit 0: sampled).
  uint8_t trace_flags = 0;
  // Whether the parent came from another process (only with a parent).
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_time_unix_nano = 0;
  uint64_t end_time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;

  bool HasParent() const;
};

// The protobuf encoding of an ExportTraceServiceRequest with one resource
// and one instrumentation scope holding the spans.
std::string EncodeExportTraceServiceRequest(const Resource& resource, const InstrumentationScope& scope,
                                            const std::vector<SpanData>& spans);

}  // namespace ferni::lib::otlp
