// Where finished spans go: OTLP (http/protobuf or gRPC), JSON lines on
// standard output, or nowhere. Export is a blocking call made by the batch
// processor's own thread, never on a request's path.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/client/transport.h"
#include "lib/otlp/env.h"
#include "lib/otlp/metrics_data.h"
#include "lib/otlp/trace_data.h"

namespace ferni::lib::trace {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch, all of the same resource and scope.
  virtual Error Export(const otlp::Resource& resource, const otlp::InstrumentationScope& scope,
                       const std::vector<otlp::SpanData>& spans) = 0;
  // Releases what the exporter holds; later exports fail.
  virtual Error Shutdown() { return {}; }
};

// Drops everything.
std::unique_ptr<SpanExporter> NewNoneExporter();
// One JSON object per span and line, handed to write (standard output, and
// flushed, when empty).
std::unique_ptr<SpanExporter> NewConsoleExporter(std::function<void(std::string_view line)> write = {});
// OTLP to the receiver the settings name. transport: null to make one from
// the settings.
Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(const otlp::ExportSettings& settings,
                                                      std::shared_ptr<http::Transport> transport = nullptr);

// The exporter OTEL_TRACES_EXPORTER names: "otlp" (also when unset),
// "console" or "none"; anything else is an error.
Result<std::unique_ptr<SpanExporter>> SpanExporterFromEnv(const otlp::EnvLookup& env);

}  // namespace ferni::lib::trace
