// The gauge "ferni_reverse_proxy_upstreams_healthy": per upstream dial
// address, 1 while the upstream is healthy and 0 while it is not. One vector
// serves the whole process; each handler keeps it fresh with a task of its
// own that lives as long as the handler's configuration.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ferni/context.h"
#include "lib/log/logger.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/vec.h"

namespace ferni::fernihttp::reverseproxy {

class Handler;

// The process-wide gauge vector, made on first use. Its values can be wiped
// as a whole, which a plain vector cannot do, so it stands behind a
// collector that swaps in a fresh vector.
class upstreamsHealthyGauge final : public lib::metrics::Collector {
 public:
  upstreamsHealthyGauge();
  // Fails for a label value that is not UTF-8.
  lib::Error set(const std::string& upstream, double value);
  // Drops every series.
  void reset();
  // The value of one series, nullopt when it has none.
  std::optional<double> value(const std::string& upstream) const;

  void Describe(std::vector<lib::metrics::DescPtr>& out) const override;
  void Collect(std::vector<lib::metrics::Metric>& out) const override;

 private:
  std::shared_ptr<lib::metrics::GaugeVec> current() const;

  lib::metrics::Opts opts_;
  mutable std::mutex mu_;
  std::shared_ptr<lib::metrics::GaugeVec> vec_;
};
upstreamsHealthyGauge& upstreamsHealthy();

// Registers the gauge in registry (nothing when it holds the gauge already)
// and makes the metrics logger a child of the handler's logger.
void initReverseProxyMetrics(const Handler& h, const std::shared_ptr<lib::metrics::Registry>& registry);

// Publishes the health of one handler's static upstreams. The handler stops
// it from its Cleanup (or when it goes away), after which the updater never
// touches the handler again.
class metricsUpstreamsHealthyUpdater : public std::enable_shared_from_this<metricsUpstreamsHealthyUpdater> {
 public:
  explicit metricsUpstreamsHealthyUpdater(const Handler* h) : handler_(h) {}
  // Starts the task: an update at once, then every 10 s until ctx ends or
  // the updater is stopped.
  void init(const lib::async::Ctx& ctx);
  // One update; false when the updater was stopped.
  bool update();
  void stop();

 private:
  std::mutex mu_;
  const Handler* handler_;
};

// Registers the gauge, wipes all its values and returns the updater (not
// started yet) of the handler.
std::shared_ptr<metricsUpstreamsHealthyUpdater> newMetricsUpstreamsHealthyUpdater(const Handler& h, Context& ctx);

// Stops the updater when dropped: the handler holds one as its last member,
// so that the updater lets go of it before anything else of it is destroyed.
class upstreamsHealthyUpdaterHandle {
 public:
  upstreamsHealthyUpdaterHandle() = default;
  // A copied handler has no task of its own.
  upstreamsHealthyUpdaterHandle(const upstreamsHealthyUpdaterHandle&) {}
  upstreamsHealthyUpdaterHandle& operator=(const upstreamsHealthyUpdaterHandle&) {
    reset();
    return *this;
  }
  ~upstreamsHealthyUpdaterHandle() { reset(); }
  void set(std::shared_ptr<metricsUpstreamsHealthyUpdater> u) {
    reset();
    updater_ = std::move(u);
  }
  void reset() {
    if (updater_) updater_->stop();
    updater_.reset();
  }

 private:
  std::shared_ptr<metricsUpstreamsHealthyUpdater> updater_;
};

}  // namespace ferni::fernihttp::reverseproxy
