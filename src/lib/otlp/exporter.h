// Sends encoded export requests of one signal (ExportMetricsServiceRequest,
// ExportTraceServiceRequest) to an OTLP receiver over http/protobuf (a POST
// to ".../v1/metrics" or ".../v1/traces") or gRPC (the unary Export call of
// the signal's service over HTTP/2), with the engine's HTTP client.
// Throttling and transient failures are retried until the attempt's time
// runs out.
#pragma once

#include <memory>
#include <string>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/transport.h"
#include "lib/otlp/env.h"
#include "lib/time/duration.h"

namespace ferni::lib::otlp {

class Exporter {
 public:
  // Reads the TLS files the settings name. transport: null to make one
  // from the settings (tests pass their own).
  static Result<std::shared_ptr<Exporter>> New(const ExportSettings& settings,
                                               std::shared_ptr<http::Transport> transport = nullptr);

  // Sends one encoded request; the settings' timeout bounds it (ctx may end
  // it sooner). A partial success (data points or spans the receiver
  // rejected) is an error too. Errors never quote the configured header values.
  async::Task<Error> Export(async::Ctx ctx, std::string request);

  const ExportSettings& settings() const { return settings_; }

 private:
  // The outcome of one try: whether another may succeed, and how long the
  // receiver asked to wait first.
  struct Attempt {
    Error err;
    bool retry = false;
    Duration retry_after{};
  };

  Exporter(ExportSettings settings, std::shared_ptr<http::Transport> transport);
  // Posts body with the headers of OTLP over HTTP or over gRPC; a failure
  // to get an answer is left in a, with a null response.
  async::Task<http::ResponsePtr> post(const async::Ctx& ctx, const std::string& body, bool grpc, Attempt& a);
  async::Task<Attempt> attemptHTTP(const async::Ctx& ctx, const std::string& body);
  async::Task<Attempt> attemptGRPC(const async::Ctx& ctx, const std::string& body);

  ExportSettings settings_;
  std::shared_ptr<http::Transport> transport_;
  std::string target_;     // the URL requests go to
  std::string shown_url_;  // target_ with any password hidden, for errors
  std::string_view what_;  // "metrics" or "traces", for errors
};

// The exporter of metrics, under the name its users know.
using MetricExporter = Exporter;

}  // namespace ferni::lib::otlp
