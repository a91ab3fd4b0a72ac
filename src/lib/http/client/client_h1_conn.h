// An HTTP/1.1 connection of the client (internal): one exchange at a time;
// the request body is written by a task of its own while the response head
// is read, so that a server may answer (or stream) before the request ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/http/buffers.h"
#include "lib/http/client/client_conn.h"
#include "lib/http/client/client_h1_head.h"
#include "lib/http/h1/h1_parser.h"
#include "lib/net/direct_read.h"
#include "lib/net/splice_pipe.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::http::detail {

namespace asio = boost::asio;

class H1ClientBody;

struct H1ClientOptions {
  bool keep_alive = true;
  std::size_t max_header_count = 256;
  // Most bytes one read takes into the connection's buffer (heads, chunk
  // framing; large body reads go straight to the caller), and the size of
  // the pieces the request body is read and written in. Zero: defaults;
  // otherwise kept within [kMinBufferSize, kMaxBufferSize].
  std::size_t read_buffer_size = 0;
  std::size_t write_buffer_size = 0;
};

inline constexpr std::size_t kMinBufferSize = 512;
inline constexpr std::size_t kMaxBufferSize = 16 << 20;

class H1ClientConn final : public ClientConn, public std::enable_shared_from_this<H1ClientConn> {
 public:
  H1ClientConn(net::ConnPtr conn, std::shared_ptr<const tls::ConnectionState> tls, H1ClientOptions options);
  ~H1ClientConn() override;

  async::Task<Result<ResponsePtr>> RoundTrip(Request& req, const ExchangeOptions& opts) override;
  bool CanTakeRequest() const override { return !busy_ && !closed_; }
  int ActiveExchanges() const override { return busy_ ? 1 : 0; }
  bool Closed() const override { return closed_; }
  void Close() override;
  void WatchWhileIdle() override;
  std::string_view Protocol() const override { return "http/1.1"; }
  std::shared_ptr<const tls::ConnectionState> TlsState() const override { return tls_; }

 private:
  friend class H1ClientBody;
  using TimePoint = async::Clock::time_point;

  // The exchange in progress.
  struct Exchange {
    uint64_t id = 0;
    Request* req = nullptr;
    BodyPtr req_body;
    H1RequestFraming framing;
    bool reused = false;
    bool got_bytes = false;        // some response byte arrived
    bool drain_read = false;       // its first read may have noted the socket empty
    bool body_touched = false;     // the request body was read from
    bool writer_running = false;
    bool writer_done = false;      // the request went out entirely
    bool body_skipped = false;     // a final answer came before 100 Continue
    bool continue_released = false;
    bool response_done = false;    // the response body ended (or there was none)
    bool response_returned = false;
    bool close_after = false;
    // How far sendBodyNow took the request, for the writer to go on from.
    bool head_sent = false;
    int64_t body_sent = 0;
    std::size_t unwritten = 0;  // pieces in unwritten_ still to go
    Error write_err;
    Error abort_err;  // why the exchange was cut short
    async::AfterFuncHandle ctx_watch;
  };

  // Reading the response's head, across reads.
  struct HeadRead {
    H1HeadScanner scanner{H1HeadScanner::Kind::kResponse};
    std::size_t interim_bytes = 0;
    int interim = 0;
    int interim_status = 0;  // of the 1xx answer for opts.got_1xx (kInterim)
    Header interim_header;
  };
  // kMore: the head needs more bytes; kInterim: a 1xx answer for
  // opts.got_1xx; kDone: out holds the response or the failure.
  enum class HeadStep { kMore, kInterim, kDone };
  // Takes what the bytes in hand make of the response's head.
  HeadStep readHead(Request& req, const ExchangeOptions& opts, HeadRead& hr, Result<ResponsePtr>& out);
  // What a failed read of the head reports.
  Error headReadFailed(const Error& err) const;
  // A read of the response under way. Its first read may note that it left
  // the socket empty, so that the next one waits for readiness without
  // trying first: the request just sent makes the server answer or close,
  // which comes as new readiness. (The connection's next read tries at once
  // first, for a reset that came in with that first read's bytes.)
  async::Task<Result<std::size_t>> readSome(std::span<char> buf);
  // Whether this read is the exchange's first, which notes a drain.
  bool takeDrainRead();
  // The connection's own reads, when it makes them itself.
  net::DirectReader* directReader() const { return conn_.get() == direct_of_ ? direct_ : nullptr; }
  async::Task<void> writeBody(std::shared_ptr<H1ClientConn> self, uint64_t id, async::Clock::duration continue_wait,
                              async::Clock::duration header_timeout);
  async::Task<Error> writeBodyBytes(uint64_t id, async::Clock::duration continue_wait);
  // Sends as much of a body of declared length as is at hand without
  // waiting, so that most bodies need no writer task: true when the request
  // went out whole or the exchange failed, false when writeBody has to go on.
  bool sendBodyNow(uint64_t id, async::Clock::duration header_timeout);
  // A body's bytes may go from the socket they come from straight to this
  // one (splice): for a plain socket, when at least kSpliceMin bytes are
  // left (less is cheaper to copy), kSplicePiece at a time.
  static constexpr int64_t kSpliceMin = 16 << 10;
  static constexpr std::size_t kSplicePiece = 64 << 10;
  bool canSpliceOut() const;
  // Writes the request head on its own; its failure becomes the
  // exchange's, unless the exchange ended meanwhile.
  async::Task<Error> writeHeadAlone(uint64_t id);
  // Sends what the pipe holds.
  async::Task<Error> drainPipe(net::SplicePipe& pipe, bool more_follows);
  // Sizes chunk_buf_, the piece the body is read and written in; its size.
  std::size_t bodyChunk();
  // The pieces that send the first n bytes of chunk_buf_: the head first
  // while it has not gone, the chunk framing when chunked; returns their count.
  std::size_t bodyPieces(std::size_t n, std::span<const char> (&pieces)[4], std::string& prefix) const;
  // Writes what the socket takes at once (at most four pieces); true when
  // that was all, or it failed (err). Otherwise data is left pointing at
  // the rest, for write().
  bool writeNow(std::span<const std::span<const char>>& data, Error& err);
  async::Task<Error> write(std::span<const std::span<const char>> data);
  // Reads more into in_; fails with the abort reason when the exchange was
  // cut short. (The steps around the read are plain functions, so callers
  // on hot paths await the socket's read directly.)
  async::Task<Error> fill(std::size_t max_capacity);
  std::span<char> fillSpace(std::size_t max_capacity, Error& err);
  Error filled(const Result<std::size_t>& n);
  Error readError(const Error& err) const;

  // Cuts the exchange short: closes the connection so that whatever waits
  // on it fails with `why`.
  void abort(uint64_t id, Error why);
  void releaseContinue();
  void armHeaderTimer(async::Clock::duration timeout);
  // Both directions are done (or abandoned): the connection is free again
  // or closes.
  void finishWriter(uint64_t id);
  void finishResponse(uint64_t id, bool clean);
  void maybeEndExchange();
  // Whether the server closed the idle connection (or sent bytes nobody
  // asked for), looked at without waiting.
  bool closedWhileIdle() const;

  net::ConnPtr conn_;
  std::shared_ptr<const tls::ConnectionState> tls_;
  // The socket under the connection (and under TLS) when it can be watched
  // without a read buffer; null otherwise.
  net::ReadinessWaiter* socket_waiter_ = nullptr;
  int socket_fd_ = -1;
  bool drain_hints_ = false;  // reads can say they left the socket empty
  net::DirectReader* direct_ = nullptr;  // conn_ as such, when it is one
  const net::Conn* direct_of_ = nullptr;  // what conn_ was then
  H1ClientOptions options_;
  H1Limits limits_;
  InBuffer in_;
  std::string out_;
  std::string chunk_buf_;
  std::span<const char> unwritten_[4];  // what writeNow left to write()
  bool busy_ = false;
  bool closed_ = false;
  bool idle_watch_armed_ = false;
  int served_ = 0;
  uint64_t next_id_ = 0;
  Exchange x_;
  std::unique_ptr<asio::steady_timer> header_timer_;
  std::unique_ptr<asio::steady_timer> continue_timer_;
  asio::cancellation_signal writer_cancel_;
};

}  // namespace ferni::lib::http::detail
