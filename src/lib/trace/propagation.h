// Text-map propagators: read a trace context from the header fields of an
// incoming request and write one into the fields of a request passed on.
// Formats: W3C trace context and baggage, B3 (single and multiple
// headers), uber-trace-id, X-Amzn-Trace-Id and ot-tracer-*. Parsing is
// strict: a field that is too long, repeated where it must be single, or
// not exactly in its format gives no context (the request then starts a new
// trace).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/otlp/env.h"
#include "lib/trace/span_context.h"

namespace ferni::lib::trace {

// What travels with a request: the span context and the W3C baggage list,
// which is passed through as received (once it parsed).
struct PropagationContext {
  SpanContext span;
  std::string baggage;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Sets what its fields carry in ctx (the span context is marked remote);
  // leaves ctx alone when they are absent or invalid.
  virtual void Extract(const http::Header& h, PropagationContext& ctx) const = 0;
  // Writes ctx into its fields (nothing for an invalid span context or
  // empty baggage, as the format calls for).
  virtual void Inject(const PropagationContext& ctx, http::Header& h) const = 0;
};

using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

// The propagators of a comma-separated list of names ("tracecontext",
// "baggage", "b3", "b3multi", "jaeger", "xray", "ottrace", "none"), run in
// list order: a later one that finds a context replaces an earlier one's.
// An empty list means "tracecontext,baggage"; an unknown name is an error.
Result<PropagatorPtr> NewPropagator(std::string_view names);
// The propagator OTEL_PROPAGATORS names.
Result<PropagatorPtr> PropagatorFromEnv(const otlp::EnvLookup& env);

}  // namespace ferni::lib::trace
