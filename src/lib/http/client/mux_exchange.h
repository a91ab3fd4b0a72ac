// What an exchange on a multiplexed client connection (HTTP/2, HTTP/3)
// does the same whatever the framing (internal): the request's fields, the
// request body pumped in pieces, the wait for the final response head with
// interim ones passed on, and the response with its streaming body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_conn.h"
#include "lib/http/h2/h2_wait.h"

namespace ferni::lib::http::detail {

// One exchange's state, as far as it does not depend on the framing.
struct MuxStream {
  Request* req = nullptr;  // until the exchange ends
  BodyPtr req_body;
  std::string method;

  bool out_done = false;  // the request body ended: the send side may end
  bool body_touched = false;
  bool expect_continue = false;
  bool continue_released = false;

  // The head being received, then the final one.
  int status = 0;
  Header fields;
  std::vector<std::pair<int, Header>> interim;
  int interim_count = 0;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  int final_status = 0;
  bool head_done = false;

  // Response body bytes not yet read.
  std::string in;
  std::size_t in_off = 0;
  bool end = false;  // the response ended
  std::shared_ptr<Header> trailer = std::make_shared<Header>();
  bool got_bytes = false;

  bool closed = false;    // the protocol closed the stream
  bool finished = false;  // the exchange has ended for the pool
  Error err;
  H2Wait head_wait, body_wait, out_wait;
  async::AfterFuncHandle ctx_watch;

  void wakeAll() {
    head_wait.Wake();
    body_wait.Wake();
    out_wait.Wake();
  }
  // Takes a received field of the head (or, once it is done, of the
  // trailers) within limit bytes of head.
  void OnField(std::string_view name, std::string_view value, std::size_t limit);
  // Response body bytes arrived.
  void OnData(const uint8_t* data, std::size_t len);
  // A complete head arrived: an interim one is queued (100 Continue
  // releases the body), a final one ends the wait, trailers end the
  // response. An error says why the stream must be reset.
  Error OnHead(bool end_stream);
};

// A multiplexed connection, and what the shared code asks of it.
class MuxConn : public ClientConn {
 public:
  bool Multiplexed() const override { return true; }

  virtual const boost::asio::any_io_executor& Executor() const = 0;
  // The TLS state responses carry (known once the handshake is done).
  virtual std::shared_ptr<const tls::ConnectionState> ResponseTls() const = 0;
  // The connection has ended.
  virtual bool ConnLost() const = 0;
  // The caller took n bytes of s's body.
  virtual void BodyConsumed(MuxStream& s, std::size_t n) = 0;
  // Ends s's exchange (once): the connection may take another request.
  virtual void FinishExchange(MuxStream& s) = 0;
  // Resets s (when still open) and fails whoever waits on it with why.
  virtual void CancelExchange(MuxStream& s, Error why) = 0;
  // Request body bytes queued for s: whether more may be queued now.
  virtual bool BodyRoom(const MuxStream& s) const = 0;
  // Queues request body bytes (or, with n zero and out_done set, the end).
  virtual void QueueBody(MuxStream& s, const char* data, std::size_t n) = 0;

 protected:
  // Tells the pool once that the connection takes no more requests: at
  // once, or on a later turn of its loop (from inside a protocol library's
  // callbacks, where the pool must not act yet).
  void NotifyClosedOnce() {
    if (notified_closed_) return;
    notified_closed_ = true;
    NotifyClosed();
  }
  void NotifyClosedLater(std::weak_ptr<MuxConn> self);
  // Every stream of the connection fails with why (retryable when nothing
  // of its exchange happened yet).
  template <class Streams>
  static void FailStreams(Streams& streams, const Error& why) {
    auto failing = std::move(streams);
    streams.clear();
    for (auto& [id, s] : failing) {
      s->closed = true;
      if (!s->err) s->err = !s->got_bytes && !s->body_touched ? RetryableConnError(why) : why;
      s->wakeAll();
    }
  }

 private:
  bool notified_closed_ = false;
};

// What the pseudo-fields of req's head say; an error for a request that
// cannot be sent.
struct MuxRequestHead {
  std::string method, authority, path;
};
Result<MuxRequestHead> RequestHead(const Request& req);
// Whether a connection may start req: lost (the reason it ended, or empty)
// and unusable say why not; then req's context must not have ended.
Error CanStart(const Request& req, bool unusable, const Error& lost, const char* unusable_text);

// The request's fields after the pseudo-fields: its header (validated;
// connection-specific fields and a Te other than "trailers" left out, a
// ":protocol" pseudo-field passed on), "accept-encoding: gzip" when the
// transport asks for it, the length, the trailers announced. add(name,
// value) gets views that stay valid while req and storage do.
Error RequestFields(const Request& req, const ExchangeOptions& opts, bool has_body, std::string& storage,
                    const std::function<void(std::string_view, std::string_view)>& add);

// Whether req has a body to send.
bool HasRequestBody(const Request& req);

// Waits for the final head of s, passing interim ones to opts.got_1xx;
// closed_text: the error when the stream closes first.
async::Task<Error> AwaitHead(MuxStream& s, const ExchangeOptions& opts, const boost::asio::any_io_executor& ex,
                             const char* closed_text);

// The response for s's final head: its body streams from s, or, when it
// already ended (or may have none), the exchange ends here.
ResponsePtr MakeMuxResponse(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s, Request& req,
                            std::string_view proto, int major);

// Fills s for req before its stream opens.
void PrepareMuxStream(MuxStream& s, Request& req, std::string method, bool has_body);

// The exchange once s's stream is open and counted: canceled when req's
// context ends, its body sent, the final head awaited (closed_text: the
// error when the stream closes first), the response made.
async::Task<Result<ResponsePtr>> RunMuxExchange(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s,
                                                Request& req, const ExchangeOptions& opts, const char* closed_text,
                                                std::string_view proto, int major);

// Reads the request body into the connection's queue (after 100 Continue,
// a final answer or continue_wait, when the request expects it), checks
// it against its length, closes it; cancels the exchange on failure.
async::Task<void> SendRequestBody(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s,
                                  async::Clock::duration continue_wait);

}  // namespace ferni::lib::http::detail
