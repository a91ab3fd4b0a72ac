// Collects metrics from producers and exports them at a fixed interval,
// with the resource that describes the process; flushes on demand and once
// more when shut down.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/event.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/otlp/exporter.h"
#include "lib/otlp/metrics_data.h"
#include "lib/otlp/registry_bridge.h"
#include "lib/time/duration.h"

namespace ferni::lib::otlp {

struct PeriodicReaderOptions {
  Resource resource;
  std::vector<MetricProducer> producers;
  // Null: metrics are collected but sent nowhere.
  std::shared_ptr<MetricExporter> exporter;
  Duration interval = kSecond * 60;
  // One collection and export.
  Duration timeout = kSecond * 30;
  // Told about failed periodic exports, which have no caller to return to.
  std::function<void(const Error&)> on_error;
};

class PeriodicReader : public std::enable_shared_from_this<PeriodicReader> {
 public:
  static std::shared_ptr<PeriodicReader> New(PeriodicReaderOptions options);
  ~PeriodicReader();

  // Starts the periodic export as a background task of rt. Once only. The
  // export stops at Shutdown, or when the last reference to the reader goes.
  void Start(async::Runtime& rt);

  // What an export would send now; producer failures are returned in *err
  // with whatever could be collected.
  std::vector<ResourceMetrics> Collect(Error* err) const;
  // Collects and exports now.
  async::Task<Error> ForceFlush(async::Ctx ctx);
  // Ends the periodic export (waiting, while ctx lasts, for one in flight),
  // then exports a last time. Later calls fail.
  async::Task<Error> Shutdown(async::Ctx ctx);

  const PeriodicReaderOptions& options() const { return options_; }

 private:
  explicit PeriodicReader(PeriodicReaderOptions options);
  async::Task<Error> exportOnce(async::Ctx ctx);
  // The loop holds the reader only while it exports, so that dropping the
  // last reference ends it.
  static async::Task<void> run(std::weak_ptr<PeriodicReader> weak, async::Ctx loop_ctx, Duration interval,
                               Duration timeout, std::shared_ptr<async::Event> done);

  PeriodicReaderOptions options_;
  async::Ctx loop_ctx_;
  async::CancelFunc stop_loop_;
  std::shared_ptr<async::Event> loop_done_ = std::make_shared<async::Event>();
  std::atomic<bool> started_{false};
  std::atomic<bool> shut_down_{false};
};

}  // namespace ferni::lib::otlp
