// Copying an ordinary upstream response body to the client: a writer that
// flushes on a timer so that trickling data reaches the client within the
// flush interval, the shared pool of copy buffers, and the copy loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "lib/async/mutex.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/response_writer.h"
#include "lib/log/logger.h"

namespace ferni::fernihttp::reverseproxy {

inline constexpr size_t kStreamBufferSize = 32 * 1024;

// A 32 KiB buffer borrowed from the process-wide pool; it goes back when
// the handle is dropped.
class pooledBuffer {
 public:
  pooledBuffer();
  ~pooledBuffer();
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;
  std::span<char> span() { return {buf_.get(), kStreamBufferSize}; }
  const char* data() const { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
};

// Buffers idle in the pool (for tests and the debug view).
size_t streamBufferPoolIdle();

// Writes through to the response and flushes it at most latency after the
// first write that was not flushed yet (after every write when latency is
// negative). One timer per response, on the loop of the copy; nothing is
// flushed once stop has run. Shared, because the timer's flush may still be
// on its way when the copy ends.
class maxLatencyWriter final : public lib::http::ResponseWriter,
                               public lib::http::Unwrapper,
                               public std::enable_shared_from_this<maxLatencyWriter> {
 public:
  maxLatencyWriter(lib::http::ResponseWriter& dst, std::chrono::nanoseconds latency, lib::log::Logger logger,
                   boost::asio::any_io_executor ex);

  lib::http::Header& Header() override { return dst_->Header(); }
  lib::async::Task<lib::Error> WriteHeader(int code) override { return dst_->WriteHeader(code); }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override;
  lib::http::ResponseWriter* Unwrap() override { return dst_; }

  // Arms the timer so that the head goes out one interval from now even if
  // no data comes (at once for a negative latency).
  lib::async::Task<void> start();
  lib::async::Task<void> delayedFlush();
  // Runs on the loop of the copy, so it needs no wait for the lock: a flush
  // already under way finishes, none starts after it.
  void stop();

  // How many flushes reached the response (for tests).
  int flushes() const { return flushes_; }

 private:
  void armTimer();
  lib::async::Task<void> flush();

  lib::http::ResponseWriter* dst_;
  const std::chrono::nanoseconds latency_;
  lib::log::Logger logger_;
  lib::async::AsyncMutex mu_;
  boost::asio::steady_timer t_;
  bool timerSet_ = false;
  bool flushPending_ = false;
  bool stopped_ = false;
  int flushes_ = 0;
};

// Copies src to dst through buf until src ends: the bytes written and an
// error ("reading: ..." or "writing: ..." with the cause kept). The logger
// gets the per-pass debug entries; pass a silent one to skip them.
lib::async::Task<std::pair<int64_t, lib::Error>> copyBuffer(lib::http::ResponseWriter& dst, lib::http::Body& src,
                                                            std::span<char> buf, const lib::log::Logger& logger);

// Copies body to w, flushing after every write (interval < 0), within
// interval (> 0), or leaving flushes to the server (0). With verbose off the
// copy logs nothing.
lib::async::Task<lib::Error> copyResponse(lib::http::ResponseWriter& w, lib::http::Body& body, int64_t interval_ns,
                                          const lib::log::Logger& logger, bool verbose);

}  // namespace ferni::fernihttp::reverseproxy
