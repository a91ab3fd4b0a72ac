/*
 * Moves ended spans from the threads that produce them to an exporter running on one worker
 * thread. OnEnd pushes into queue_ under mu_; the worker swaps that vector out and exports it with
 * the lock released, so a slow receiver does not make producers wait. ForceFlush and Shutdown
 * signal the worker through counters and flags guarded by the same mutex, then wait for it to
 * answer.
 */
#include "lib/trace/processor.h"

#include <algorithm>
#include <span>

#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni::lib::trace {
namespace {

// A positive integer from the environment, or nullopt.
std::optional<int64_t> positive(const otlp::EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v) return std::nullopt;
  Result<int64_t> n = ParseInt(TrimSpace(*v));
  // Zero, negative numbers and anything above 2^40 count as unset, so the caller keeps its
  // default.
  if (!n.ok() || *n <= 0 || *n > (int64_t(1) << 40)) return std::nullopt;
  return *n;
}

}  // namespace

BatchOptions BatchOptionsFromEnv(const otlp::EnvLookup& env) {
  BatchOptions o;
  // The queue is allocated as spans arrive, but bound it anyway.
  if (auto n = positive(env, "OTEL_BSP_MAX_QUEUE_SIZE")) o.max_queue_size = size_t(std::min<int64_t>(*n, 1 << 20));
  if (auto n = positive(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) o.max_export_batch_size = size_t(*n);
  if (auto n = positive(env, "OTEL_BSP_SCHEDULE_DELAY")) o.schedule_delay = kMillisecond * *n;
  // Runs after both sizes are read, since one variable alone can break the order: a queue of 100
  // with the default batch of 512 gives batches of 100.
  o.max_export_batch_size = std::min(o.max_export_batch_size, o.max_queue_size);
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, otlp::Resource resource,
                                       otlp::InstrumentationScope scope, BatchOptions options)
    : exporter_(exporter ? std::move(exporter) : NewNoneExporter()),
      resource_(std::move(resource)),
      scope_(std::move(scope)),
      options_([&] {
        BatchOptions o = options;
        // Options built by hand get the same bounds. The batch size is the loop step in exportAll,
        // where zero would never advance, and the queue is raised to 1 first so that the clamp has
        // a valid range.
        o.max_queue_size = std::max<size_t>(o.max_queue_size, 1);
        o.max_export_batch_size = std::clamp<size_t>(o.max_export_batch_size, 1, o.max_queue_size);
        return o;
      }()) {
  // Started last, because run() uses the mutex, the queue and the options at once.
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(); }

void BatchSpanProcessor::OnEnd(otlp::SpanData&& span) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= options_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    // Equality makes one push per filled batch notify. The worker's own test is >=, so it still
    // sees a fuller queue when it returns from an export.
    wake = queue_.size() == options_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
}

Error BatchSpanProcessor::exportAll(std::vector<otlp::SpanData>& spans) {
  std::vector<Error> errs;
  std::vector<otlp::SpanData> chunk;
  for (size_t i = 0; i < spans.size(); i += options_.max_export_batch_size) {
    const size_t n = std::min(options_.max_export_batch_size, spans.size() - i);
    // Spans that fit in one batch are passed on without a move into chunk. With a batch size of 2,
    // five spans go out as 2, 2 and 1.
    if (i == 0 && n == spans.size()) {
      if (Error err = exporter_->Export(resource_, scope_, spans)) errs.push_back(std::move(err));
      break;
    }
    chunk.assign(std::make_move_iterator(spans.begin() + static_cast<ptrdiff_t>(i)),
                 std::make_move_iterator(spans.begin() + static_cast<ptrdiff_t>(i + n)));
    // A failed chunk does not stop the ones after it, and its spans are not queued again.
    if (Error err = exporter_->Export(resource_, scope_, chunk)) errs.push_back(std::move(err));
  }
  spans.clear();
  if (errs.empty()) return {};
  if (errs.size() == 1) return std::move(errs[0]);
  return Error::Join(std::move(errs));
}

void BatchSpanProcessor::run() {
  // Swapped with the queue, so that both keep their capacity.
  std::vector<otlp::SpanData> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, options_.schedule_delay.ToChrono(), [&] {
      return stop_ || queue_.size() >= options_.max_export_batch_size || flush_requested_ != flush_done_;
    });
    // Read under the same lock as the swap, so the batch holds every span queued before the
    // flushes it answers. A flush requested during the export exceeds this target and is served by
    // the next round.
    const uint64_t flush_target = flush_requested_;
    const bool stopping = stop_;
    batch.swap(queue_);
    lock.unlock();
    Error err;
    if (!batch.empty()) err = exportAll(batch);
    lock.lock();
    if (stopping) {
      // Flush waiters are released here too, as no later round could answer them.
      final_err_ = err;
      flush_done_ = flush_target;
      flush_err_ = std::move(err);
      flushed_.notify_all();
      return;
    }
    if (flush_target != flush_done_) {
      flush_done_ = flush_target;
      flush_err_ = std::move(err);
      flushed_.notify_all();
    }
  }
}

Error BatchSpanProcessor::ForceFlush() {
  std::unique_lock lock(mu_);
  if (stop_) return Error("span processor is shut down");
  // The raised counter is this caller's ticket. One export can answer several: tickets 4 and 5
  // both return once flush_done_ is 5.
  const uint64_t target = ++flush_requested_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flush_done_ >= target; });
  return flush_err_;
}

Error BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return Error("span processor is already shut down");
    shut_down_ = true;
    stop_ = true;
  }
  wake_.notify_one();
  // The join must precede closing the exporter: after it the queue is drained and no Export is
  // running.
  if (worker_.joinable()) worker_.join();
  Error exported;
  {
    std::lock_guard lock(mu_);
    exported = final_err_;
  }
  Error closed = exporter_->Shutdown();
  if (exported && closed) return Error::Join({exported, closed});
  return exported ? exported : closed;
}

}  // namespace ferni::lib::trace
