/*
 * Exports collected metrics on a timer, on demand and a last time at shutdown. The three paths
 * meet in exportOnce, which collects, encodes and sends under a deadline. Shutdown and the
 * destructor stop the background loop by cancelling loop_ctx_, and the loop reports its end
 * through loop_done_.
 */
#include "lib/otlp/periodic_reader.h"

#include "lib/async/timer.h"

namespace ferni::lib::otlp {

std::shared_ptr<PeriodicReader> PeriodicReader::New(PeriodicReaderOptions options) {
  return std::shared_ptr<PeriodicReader>(new PeriodicReader(std::move(options)));
}

PeriodicReader::PeriodicReader(PeriodicReaderOptions options) : options_(std::move(options)) {
  std::tie(loop_ctx_, stop_loop_) = async::WithCancel(async::Background());
}

PeriodicReader::~PeriodicReader() { stop_loop_(); }

void PeriodicReader::Start(async::Runtime& rt) {
  if (started_.exchange(true) || shut_down_) return;
  // If the task cannot be spawned, the event is set here, or Shutdown would wait for a loop that
  // does not run.
  if (!rt.Spawn(run(weak_from_this(), loop_ctx_, options_.interval, options_.timeout, loop_done_))) loop_done_->Set();
}

async::Task<void> PeriodicReader::run(std::weak_ptr<PeriodicReader> weak, async::Ctx loop_ctx, Duration interval,
                                      Duration timeout, std::shared_ptr<async::Event> done) {
  // Shutdown waits for this, however the loop ends.
  struct SetOnExit {
    async::Event& e;
    ~SetOnExit() { e.Set(); }
  } on_exit{*done};
  async::Ticker tick(interval.ToChrono());
  while (!co_await tick.Next(loop_ctx)) {
    std::shared_ptr<PeriodicReader> self = weak.lock();
    if (!self) break;
    // Derived from loop_ctx, so stopping the loop also cancels an export in flight; the error this
    // causes is not reported.
    auto [ctx, cancel] = async::WithTimeout(loop_ctx, timeout.ToChrono());
    Error err = co_await self->exportOnce(ctx);
    cancel();
    if (err && !loop_ctx.Done() && self->options_.on_error) self->options_.on_error(err);
  }
}

// Scopes of all producers go under one resource. Without any scope the result is empty and
// exportOnce sends nothing.
std::vector<ResourceMetrics> PeriodicReader::Collect(Error* err) const {
  std::vector<Error> errs;
  ResourceMetrics rm;
  rm.resource = options_.resource;
  for (const MetricProducer& p : options_.producers) {
    if (!p) continue;
    ProducedMetrics produced = p();
    if (produced.err) errs.push_back(std::move(produced.err));
    for (ScopeMetrics& s : produced.scopes) rm.scope_metrics.push_back(std::move(s));
  }
  if (err) *err = errs.empty() ? Error() : Error::Join(std::move(errs));
  std::vector<ResourceMetrics> out;
  if (!rm.scope_metrics.empty()) out.push_back(std::move(rm));
  return out;
}

async::Task<Error> PeriodicReader::exportOnce(async::Ctx ctx) {
  Error collect_err;
  std::vector<ResourceMetrics> data = Collect(&collect_err);
  if (!options_.exporter || data.empty()) co_return collect_err;
  Error err = co_await options_.exporter->Export(ctx, EncodeExportMetricsServiceRequest(data));
  if (collect_err && err) co_return Error::Join({collect_err, err});
  co_return err ? err : collect_err;
}

async::Task<Error> PeriodicReader::ForceFlush(async::Ctx ctx) {
  if (shut_down_) co_return Error("reader is shut down");
  auto [c, cancel] = async::WithTimeout(ctx, options_.timeout.ToChrono());
  Error err = co_await exportOnce(c);
  cancel();
  co_return err;
}

async::Task<Error> PeriodicReader::Shutdown(async::Ctx ctx) {
  if (shut_down_.exchange(true)) co_return Error("reader is shut down");
  // Must come before the wait, or the loop would keep ticking until ctx ends.
  stop_loop_();
  if (started_)
    if (Error err = co_await loop_done_->Wait(ctx)) co_return err;
  auto [c, cancel] = async::WithTimeout(ctx, options_.timeout.ToChrono());
  // ForceFlush would refuse, as shut_down_ is already set, and loop_ctx_ is cancelled, so the
  // deadline comes from the caller's ctx.
  Error err = co_await exportOnce(c);
  cancel();
  co_return err;
}

}  // namespace ferni::lib::otlp
