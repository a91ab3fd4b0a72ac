// Spans and the tracer provider that starts them and sends the ended ones
// through its batch processor. Sampling follows the parent: a span with a
// parent is recorded when the parent was sampled, a root span always.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"
#include "lib/otlp/metrics_data.h"
#include "lib/otlp/trace_data.h"
#include "lib/trace/processor.h"
#include "lib/trace/span_context.h"

namespace ferni::lib::trace {

// One operation being timed. Not shared between threads; End hands it to the
// processor (once).
class Span {
 public:
  Span() = default;
  Span(Span&&) = default;
  Span& operator=(Span&&) = default;

  const SpanContext& Context() const { return ctx_; }
  // Whether attributes, status and end are kept (the span was sampled).
  bool IsRecording() const { return processor_ != nullptr && !ended_; }

  // Sets key, replacing an earlier value of the same key.
  void SetAttribute(std::string_view key, std::variant<std::string, bool, int64_t, double> value);
  void SetStatus(otlp::StatusCode code, std::string message = {});
  // Ends the span now; later calls do nothing.
  void End();

  // What the span holds so far (for tests).
  const otlp::SpanData& Data() const { return data_; }

 private:
  friend class TracerProvider;
  SpanContext ctx_;
  otlp::SpanData data_;
  std::shared_ptr<BatchSpanProcessor> processor_;  // null: not recording
  bool ended_ = false;
};

struct TracerProviderOptions {
  otlp::Resource resource;
  otlp::InstrumentationScope scope;
  // Null: spans are dropped.
  std::unique_ptr<SpanExporter> exporter;
  BatchOptions batch;
};

class TracerProvider {
 public:
  static std::shared_ptr<TracerProvider> New(TracerProviderOptions options);

  // Starts a span with a new span ID: a child of parent when it is valid
  // (same trace, its trace state), else the root of a new trace.
  Span StartSpan(std::string name, otlp::SpanKind kind, const SpanContext& parent) const;

  Error ForceFlush();
  // Flushes and stops export; spans ended later are dropped.
  Error Shutdown();

  BatchSpanProcessor& Processor() { return *processor_; }

 private:
  explicit TracerProvider(std::shared_ptr<BatchSpanProcessor> p) : processor_(std::move(p)) {}
  std::shared_ptr<BatchSpanProcessor> processor_;
};

}  // namespace ferni::lib::trace
