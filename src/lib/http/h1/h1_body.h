// The streaming request body of a server HTTP/1.x connection (internal).
#pragma once

#include <cstdint>
#include <memory>

#include "lib/async/asio.h"
#include "lib/http/body.h"
#include "lib/http/h1/h1_parser.h"

namespace ferni::lib::http::detail {

class H1Conn;

class H1Body final : public Body {
 public:
  explicit H1Body(H1Conn& c) : c_(&c) {}
  void Rebind(H1Conn& c) { c_ = &c; }
  H1Conn& Conn() const { return *c_; }
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override;
  // Bytes of a body of declared length from the read buffer or the socket.
  std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) override;
  Error Close() override;
  // A body of declared length whose bytes in memory are all taken, over a
  // socket read unchanged.
  bool CanSplice() const override;
  async::Task<Result<std::size_t>> SpliceTo(int pipe_wr, std::size_t max) override;
  std::optional<Result<std::size_t>> SpliceNow(int pipe_wr, std::size_t max) override;

  void Reset(const H1Framing& framing);
  // The handler has returned: from now on reads fail, without touching the
  // connection (a task the handler left may still hold this body).
  void EndHandler() { handler_done_ = true; }
  // A read the handler started is still in flight; the connection must not
  // touch its buffers until it ends.
  bool ReadInFlight() const { return reads_ > 0; }
  // Cancelled when the last read in flight ends (null: nobody waits).
  void SetIdleTimer(boost::asio::steady_timer* t) { idle_ = t; }
  bool Done() const { return done_; }
  bool Failed() const { return static_cast<bool>(err_); }
  // Reads and drops what is left, up to limit bytes; false when the body
  // could not be finished (too long, or broken).
  async::Task<bool> Drain(std::size_t limit);
  // Whether what is left can be dropped after the response (at most limit
  // bytes), so that the connection carries another request. A chunked
  // body's length is unknown: it counts only once the handler is done and
  // its rest is here already (which is then dropped).
  bool CanDropRest(bool handler_done, std::size_t limit);

 private:
  enum class Mode { kNone, kLength, kChunked };
  // Counts a read in flight while it lives (a cancelled one too).
  struct InFlight {
    explicit InFlight(H1Body& body) : b(body) { ++b.reads_; }
    ~InFlight() {
      if (--b.reads_ == 0 && b.idle_) b.idle_->cancel();
    }
    H1Body& b;
  };
  async::Task<Result<std::size_t>> readSome(std::span<char> buf);
  // The checks every read starts with: the answer when they give one.
  std::optional<Result<std::size_t>> refused(std::span<char> buf) const;
  // Bytes of a body of declared length from the read buffer.
  std::size_t takeBuffered(std::span<char> buf);
  std::size_t counted(std::size_t n);
  // A socket read's outcome for a body of declared length.
  Result<std::size_t> fromSocket(Result<std::size_t> n);
  async::Task<Result<std::size_t>> readChunked(std::span<char> buf);
  // Drops the rest of a chunked body from the read buffer, reading nothing
  // more; false when the buffer does not hold it all.
  bool dropBufferedChunks();
  void markDone();

  H1Conn* c_;
  Mode mode_ = Mode::kNone;
  uint64_t remaining_ = 0;
  std::unique_ptr<ChunkedDecoder> chunked_;
  bool done_ = true;
  bool closed_ = false;
  bool handler_done_ = true;
  int reads_ = 0;
  boost::asio::steady_timer* idle_ = nullptr;
  Error err_;
};

}  // namespace ferni::lib::http::detail
