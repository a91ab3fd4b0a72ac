/*
 * Starts spans and passes the finished ones to the batch processor. StartSpan settles IDs and
 * sampling at once: a sampled span gets a reference to the processor and a filled record, an
 * unsampled one only its context. The setters and End look at that reference through IsRecording,
 * so callers need not ask whether a span is sampled. End moves the record out, after which the
 * span takes no more changes.
 */
#include "lib/trace/provider.h"

#include "lib/time/clock.h"

namespace ferni::lib::trace {
namespace {

// A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge time.
uint64_t nowUnixNano() {
  const int64_t ns = Now().UnixNano();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

}  // namespace

void Span::SetAttribute(std::string_view key, std::variant<std::string, bool, int64_t, double> value) {
  if (!IsRecording()) return;
  // A linear search, which keeps keys unique and leaves a replaced key in its old place.
  for (otlp::KeyValue& kv : data_.attributes)
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  data_.attributes.push_back(otlp::KeyValue{std::string(key), std::move(value)});
}

void Span::SetStatus(otlp::StatusCode code, std::string message) {
  if (!IsRecording()) return;
  data_.status = code;
  // A description only goes with an error.
  data_.status_message = code == otlp::StatusCode::kError ? std::move(message) : std::string();
}

void Span::End() {
  if (!IsRecording()) {
    ended_ = true;
    return;
  }
  ended_ = true;
  data_.end_time_unix_nano = nowUnixNano();
  // The wall clock can be set back while a span runs; the span then gets zero length instead of
  // ending before it began.
  if (data_.end_time_unix_nano < data_.start_time_unix_nano) data_.end_time_unix_nano = data_.start_time_unix_nano;
  // Takes the reference out of the span, so an ended span no longer keeps the processor alive.
  std::shared_ptr<BatchSpanProcessor> p = std::move(processor_);
  p->OnEnd(std::move(data_));
}

std::shared_ptr<TracerProvider> TracerProvider::New(TracerProviderOptions options) {
  auto p = std::make_shared<BatchSpanProcessor>(std::move(options.exporter), std::move(options.resource),
                                                std::move(options.scope), options.batch);
  // The constructor is private, which make_shared cannot reach.
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(p)));
}

Span TracerProvider::StartSpan(std::string name, otlp::SpanKind kind, const SpanContext& parent) const {
  Span s;
  const bool child = parent.IsValid();
  s.ctx_.trace_id = child ? parent.trace_id : NewTraceID();
  s.ctx_.span_id = NewSpanID();
  // Only the sampled bit is carried over: parent flags 0x03 give 0x01. A root is sampled every
  // time.
  s.ctx_.flags = (!child || parent.IsSampled()) ? kFlagSampled : 0;
  s.ctx_.trace_state = child ? parent.trace_state : std::string();
  // The unsampled span still has valid IDs, so passing its context on keeps the trace together and
  // tells children not to record.
  if (!s.ctx_.IsSampled()) return s;
  s.processor_ = processor_;
  otlp::SpanData& d = s.data_;
  d.trace_id = s.ctx_.trace_id;
  d.span_id = s.ctx_.span_id;
  if (child) {
    d.parent_span_id = parent.span_id;
    d.parent_remote = parent.remote;
  }
  d.trace_state = s.ctx_.trace_state;
  d.trace_flags = s.ctx_.flags;
  d.name = std::move(name);
  d.kind = kind;
  d.start_time_unix_nano = nowUnixNano();
  return s;
}

Error TracerProvider::ForceFlush() { return processor_->ForceFlush(); }

Error TracerProvider::Shutdown() { return processor_->Shutdown(); }

}  // namespace ferni::lib::trace
