#include "modules/fernihttp/reverseproxy/streaming.h"

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/async/ctx.h"
#include "lib/base/format.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

namespace {

// Idle buffers kept for reuse; beyond this many they are freed, so a burst
// of concurrent copies does not pin its peak memory for good.
constexpr size_t kMaxIdleBuffers = 256;

struct bufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> idle;
};

bufferPool& pool() {
  static bufferPool* p = new bufferPool();  // outlives every copy, even at exit
  return *p;
}

}  // namespace

pooledBuffer::pooledBuffer() {
  bufferPool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      buf_ = std::move(p.idle.back());
      p.idle.pop_back();
      return;
    }
  }
  buf_.reset(new char[kStreamBufferSize]);
}

pooledBuffer::~pooledBuffer() {
  bufferPool& p = pool();
  std::lock_guard lock(p.mu);
  if (p.idle.size() < kMaxIdleBuffers) p.idle.push_back(std::move(buf_));
}

size_t streamBufferPoolIdle() {
  bufferPool& p = pool();
  std::lock_guard lock(p.mu);
  return p.idle.size();
}

// ---- maxLatencyWriter ----

maxLatencyWriter::maxLatencyWriter(lib::http::ResponseWriter& dst, std::chrono::nanoseconds latency,
                                   lib::log::Logger logger, boost::asio::any_io_executor ex)
    : dst_(&dst), latency_(latency), logger_(std::move(logger)), t_(std::move(ex)) {}

lib::async::Task<void> maxLatencyWriter::flush() {
  if (stopped_) co_return;
  // A writer that cannot flush leaves it to the server; that is no failure.
  (void)co_await lib::http::ResponseController(*dst_).Flush();
  ++flushes_;
}

void maxLatencyWriter::armTimer() {
  t_.expires_after(latency_.count() > 0 ? latency_ : std::chrono::nanoseconds(0));
  timerSet_ = true;
  t_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or stopped
    boost::asio::co_spawn(self->t_.get_executor(), self->delayedFlush(), boost::asio::detached);
  });
}

lib::async::Task<void> maxLatencyWriter::start() {
  lib::async::LockGuard guard = co_await mu_.Lock();
  if (latency_.count() < 0) {
    co_await flush();
    co_return;
  }
  flushPending_ = true;
  armTimer();
}

lib::async::Task<lib::Error> maxLatencyWriter::Write(std::span<const char> data) {
  lib::async::LockGuard guard = co_await mu_.Lock();
  lib::Error err = co_await dst_->Write(data);
  const int64_t n = err ? 0 : static_cast<int64_t>(data.size());
  if (err) {
    logger_.Debug("wrote bytes", lib::log::Int("n", n), lib::log::Err(err));
  } else {
    logger_.Debug("wrote bytes", lib::log::Int("n", n));
  }
  if (latency_.count() < 0) {
    logger_.Debug("flushing immediately");
    co_await flush();
    co_return err;
  }
  if (flushPending_) {
    logger_.Debug("delayed flush already pending");
    co_return err;
  }
  armTimer();
  logger_.Debug("timer set for delayed flush", lib::log::Duration("duration", lib::Duration(latency_.count())));
  flushPending_ = true;
  co_return err;
}

lib::async::Task<void> maxLatencyWriter::delayedFlush() {
  try {
    lib::async::LockGuard guard = co_await mu_.Lock();
    if (!flushPending_) {
      logger_.Debug("delayed flush is not pending");
      co_return;
    }
    logger_.Debug("delayed flush");
    co_await flush();
    flushPending_ = false;
  } catch (const boost::system::system_error&) {
    // The loop is going away; nobody waits for this flush.
  }
}

void maxLatencyWriter::stop() {
  flushPending_ = false;
  stopped_ = true;
  if (timerSet_) t_.cancel();
}

// ---- copying ----

lib::async::Task<std::pair<int64_t, lib::Error>> copyBuffer(lib::http::ResponseWriter& dst, lib::http::Body& src,
                                                            std::span<char> buf, const lib::log::Logger& logger) {
  std::unique_ptr<char[]> own;
  if (buf.empty()) {
    own.reset(new char[kStreamBufferSize]);
    buf = std::span<char>(own.get(), kStreamBufferSize);
  }
  const bool debug = logger.Enabled(lib::log::Level::kDebug);
  int64_t written = 0;
  while (true) {
    if (debug) logger.Debug("waiting to read from upstream");
    lib::Result<std::size_t> r = std::size_t{0};
    if (auto now = src.ReadNow(buf)) {
      r = std::move(*now);
    } else {
      r = co_await src.Read(buf);
    }
    const size_t n = r ? *r : 0;
    lib::log::Logger pass;
    if (debug) {
      pass = logger.With(lib::log::Int("read", static_cast<int64_t>(n)));
      if (r) {
        pass.Debug("read from upstream");
      } else {
        pass.Debug("read from upstream", lib::log::Err(r.error()));
      }
    }
    if (!r && !lib::Is(r.error(), lib::ErrEOF()) && !lib::Is(r.error(), lib::ErrCanceled()) &&
        logger.Enabled(lib::log::Level::kError)) {
      (debug ? pass : logger.With(lib::log::Int("read", 0))).Error("reading from backend", lib::log::Err(r.error()));
    }
    if (n > 0) {
      if (debug) pass.Debug("writing to downstream");
      const std::span<const char> piece(buf.data(), n);
      lib::Error werr;
      if (std::optional<lib::Error> now = dst.WriteNow(piece)) {
        werr = std::move(*now);
      } else {
        werr = co_await dst.Write(piece);
      }
      if (!werr) written += static_cast<int64_t>(n);
      if (debug) {
        if (werr) {
          pass.Debug("wrote to downstream", lib::log::Int("written", werr ? 0 : static_cast<int64_t>(n)),
                     lib::log::Int("written_total", written), lib::log::Err(werr));
        } else {
          pass.Debug("wrote to downstream", lib::log::Int("written", static_cast<int64_t>(n)),
                     lib::log::Int("written_total", written));
        }
      }
      if (werr) co_return std::pair{written, writingFailed(werr)};
    }
    if (!r) {
      if (lib::Is(r.error(), lib::ErrEOF())) co_return std::pair{written, lib::Error{}};
      co_return std::pair{written, lib::Errorf("reading: %w", r.error())};
    }
  }
}

lib::async::Task<lib::Error> copyResponse(lib::http::ResponseWriter& w, lib::http::Body& body, int64_t interval_ns,
                                          const lib::log::Logger& logger, bool verbose) {
  const lib::log::Logger silent;
  std::shared_ptr<maxLatencyWriter> mlw;
  lib::http::ResponseWriter* dst = &w;
  if (interval_ns != 0) {
    // (No temporaries in an expression that awaits: GCC 12 may destroy
    // them twice.)
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    lib::log::Logger mlwLogger = verbose ? logger.Named("max_latency_writer") : silent;
    mlw = std::make_shared<maxLatencyWriter>(w, std::chrono::nanoseconds(interval_ns), std::move(mlwLogger), ex);
    dst = mlw.get();
  }
  // Stopped on every way out, a cancelled copy included.
  struct stopper {
    maxLatencyWriter* m;
    ~stopper() {
      if (m) m->stop();
    }
  } stopGuard{mlw.get()};
  if (mlw) co_await mlw->start();
  pooledBuffer buf;
  std::pair<int64_t, lib::Error> res = co_await copyBuffer(*dst, body, buf.span(), verbose ? logger : silent);
  co_return std::move(res.second);
}

}  // namespace ferni::fernihttp::reverseproxy
