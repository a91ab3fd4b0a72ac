// The batching span processor: ended spans go into a bounded queue (a short
// locked push; a full queue drops the span), and a thread of its own exports
// them in batches, when a batch is full, when the schedule delay passes, on
// ForceFlush and at Shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/otlp/env.h"
#include "lib/otlp/trace_data.h"
#include "lib/time/duration.h"
#include "lib/trace/exporter.h"

namespace ferni::lib::trace {

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  Duration schedule_delay = kSecond * 5;
};

// The options OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_MAX_EXPORT_BATCH_SIZE and
// OTEL_BSP_SCHEDULE_DELAY (milliseconds) give; values that are not positive
// numbers keep the default, and a batch is never larger than the queue.
BatchOptions BatchOptionsFromEnv(const otlp::EnvLookup& env);

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, otlp::Resource resource,
                     otlp::InstrumentationScope scope, BatchOptions options);
  // Shuts down when that was not done.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues an ended span; dropped when the queue is full or after Shutdown.
  void OnEnd(otlp::SpanData&& span);
  // Exports everything queued so far and waits for it; the export's error.
  Error ForceFlush();
  // Exports what is queued, stops the thread and shuts the exporter down.
  // A second call fails.
  Error Shutdown();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();
  Error exportAll(std::vector<otlp::SpanData>& spans);

  std::unique_ptr<SpanExporter> exporter_;
  const otlp::Resource resource_;
  const otlp::InstrumentationScope scope_;
  const BatchOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;     // the worker: a full batch, a flush or the stop
  std::condition_variable flushed_;  // ForceFlush callers
  std::vector<otlp::SpanData> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  Error flush_err_;
  Error final_err_;
  bool stop_ = false;
  bool shut_down_ = false;

  std::atomic<uint64_t> dropped_{0};
  std::thread worker_;
};

}  // namespace ferni::lib::trace
