// One HTTP/2 stream of the server (internal): the request as it arrives, its
// body (read under flow control: the window opens as the handler reads), and
// the response writer, whose bytes the connection takes as DATA frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/async/asio.h"
#include "lib/http/body_admission.h"
#include "lib/http/h2/h2_out_buffer.h"
#include "lib/http/h2/h2_wait.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::lib::http::detail {

namespace asio = boost::asio;
// What each field of a head costs beyond its name and value, as HTTP/2 counts
// header list sizes.
inline constexpr std::size_t kH2FieldOverhead = 32;

class H2Conn;
class H2Stream;
struct H2Field;

class H2Body final : public Body {
 public:
  explicit H2Body(H2Stream& s) : s_(s) {}
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override;
  Error Close() override;

 private:
  H2Stream& s_;
};

class H2Writer final : public ResponseWriter,
                       public Unwrapper,
                       public Flusher,
                       public ReaderFrom,
                       public Pusher,
                       public ReadDeadlineSetter,
                       public WriteDeadlineSetter,
                       public FullDuplexEnabler,
                       public Aborter {
 public:
  explicit H2Writer(H2Stream& s) : s_(s) {}

  lib::http::Header& Header() override { return header_; }
  async::Task<Error> WriteHeader(int status_code) override;
  // Never waits: an interim head only joins the connection's queue.
  std::optional<Error> WriteHeaderNow(int status_code) override;
  async::Task<Error> Write(std::span<const char> data) override;

  ResponseWriter* Unwrap() override { return nullptr; }
  async::Task<Error> Flush() override;
  // A file section's bytes are read straight into the frames that carry
  // them, as the session sends them.
  async::Task<Result<int64_t>> ReadFrom(Reader& src) override;
  // A small section of a file, straight into the stream's queue.
  std::optional<Result<int64_t>> ReadFromNow(Reader& src) override;
  // Bytes that fit the stream's buffer.
  std::optional<Error> WriteNow(std::span<const char> data) override;
  async::Task<Error> Push(std::string_view target, const PushOptions& options) override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Error EnableFullDuplex() override { return {}; }
  void Abort() override;

  // Completes the response after the handler returned.
  void Finish();
  // Answers a request refused before any handler ran (its head was too
  // large or malformed).
  void Refuse(int status);
  bool Aborted() const { return aborted_; }
  bool Committed() const { return committed_; }
  // The trailer fields to send once the body is done (appended to out,
  // with their storage in `store`).
  void CollectTrailers(std::vector<H2Field>& out, std::vector<std::string>& store) const;

 private:
  bool hasTrailers() const;
  bool headRequest() const;
  // Submits the response head; `final` when the handler has returned.
  // `more` is body data not queued yet (for sniffing the type).
  Error commit(bool final, std::string_view more);
  // Sends the head the connection sent last again when this one is made
  // from the same status, fields, date and length; false when it is not.
  bool repeatHead(bool final, bool body, bool head_request);
  // The checks and accounting every body write shares, for n bytes; send
  // tells whether they go on the wire (not for HEAD or nothing).
  Error admitBody(int64_t n, bool& send);
  // ReadFrom for any reader: read and written in pieces.
  async::Task<Result<int64_t>> copyFrom(Reader& src);
  // Waits until pred holds, the stream ends, or a write deadline passes;
  // until_written: pred needs the connection's writes to progress.
  template <class Pred>
  async::Task<Error> waitOutput(Pred pred, bool until_written);

  H2Stream& s_;
  lib::http::Header header_;
  BodyAdmission body_;
  bool committed_ = false;
  bool aborted_ = false;
  bool continue_sent_ = false;
  bool no_trailers_ = false;  // known once the final head is built
  friend class H2Body;
};

class H2Stream final : public RequestCtxSource {
 public:
  H2Stream(H2Conn& conn, int32_t id, bool pushed);
  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  // ---- the request head, as the connection decodes it ----
  // One field of the head (or of the trailers once the head is done), its
  // name lowercase; static_name: its HPACK static table index, if any;
  // pseudo: which pseudo-field it is (an H2Pseudo), 0 for a regular one.
  void OnField(std::string_view name, std::string_view value, int static_name, uint8_t pseudo);
  // The head is complete; end_stream when no body follows. Returns the
  // status to refuse the request with, 0 to serve it.
  int OnHeadDone(bool end_stream);
  // Body bytes arrived (already counted against the windows).
  void OnData(const uint8_t* data, std::size_t len);
  void OnEndStream();
  // The stream closed (done, or reset by either side).
  void OnClose(uint32_t error_code);

  // ---- response bytes, for the connection's DATA frames ----
  std::size_t OutAvailable() const {
    return out.Size() - out_off + held.size() + borrowed.size() +
           (file ? static_cast<std::size_t>(file->Remaining()) : 0);
  }
  // Moves held bytes into the queue, before more is appended to it.
  void SettleHeld();
  // Lets the held bytes go (the response ends without them).
  void DropHeld() {
    held = {};
    held_by.reset();
  }
  // Moves n queued bytes (n <= OutAvailable()) to dst. False when the file
  // could not be read: the stream is reset then, and out_err says why.
  bool TakeOut(char* dst, std::size_t n);
  // Whether the body is complete once the queue is empty.
  bool OutComplete() const { return handler_done || reset_sent; }

  async::Ctx MakeRequestCtx() override;
  // The handler has returned: its context ends, unread body bytes are let go.
  void HandlerReturned();
  // Cancels the request context (the client went away).
  void CancelCtx();

  H2Conn& conn;
  int32_t id;  // 0 for a pushed stream not yet promised
  const bool pushed;
  Request req;
  H2Body body;
  H2Writer writer;

  // Request head and body.
  std::size_t head_bytes = 0;
  std::size_t head_fields = 0;
  int refuse_status = 0;  // set while the head arrives
  bool head_done = false;
  std::string cookie;  // cookie fields, joined at the end of the head
  std::string in;      // body bytes received, not yet read
  std::size_t in_off = 0;
  bool in_done = false;
  bool body_closed = false;

  // Response.
  H2OutBuffer out;  // queued bytes from out_off on, then held, then borrowed
  std::size_t out_off = 0;
  // A small file's bytes where its cache keeps them, sent from there: they
  // go after out and nothing is appended to out while they wait.
  std::span<const char> held;
  fs::ContentsHold held_by;
  std::span<const char> borrowed;  // a large write's own bytes while it waits
  FileSection* file = nullptr;      // then a file section, read as frames go out
  Error out_err;                    // reading the file failed
  bool data_deferred = false;       // nothing to send until the handler writes
  bool handler_done = false;
  bool handler_running = false;
  bool reset_sent = false;  // we reset the stream
  bool response_done = false;  // END_STREAM (or our reset) went out
  uint64_t last_batch = 0;     // the connection's write batch that carries our latest frame

  // The protocol's state of the stream, kept by the connection: whether
  // its response head is queued with DATA to follow, whether it waits in
  // the connection's send turn, the windows (ours to send in, the
  // client's), body bytes read and not yet given back, and the body length
  // the head declared with what came so far.
  bool data_open = false;
  bool sending = false;
  int64_t send_window = 0;
  int64_t recv_window = 0;
  std::size_t recv_unacked = 0;
  int64_t declared_length = -1;
  int64_t received = 0;

  // The end of the stream.
  bool closed = false;
  uint32_t close_code = 0;

  // Deadlines: the server's (from the stream's start) and the handler's own.
  TimePoint read_fatal = kNoDeadline, write_fatal = kNoDeadline;
  TimePoint read_deadline = kNoDeadline, write_deadline = kNoDeadline;
  H2Wait read_wait, write_wait;
  bool write_waiting = false;  // registered with the connection's write waiters

  // Stall watch, kept by the connection's sweep: frames sent for the stream,
  // the count the sweep saw last, and since when the sweep has seen the
  // response wait on the client with none going out.
  uint64_t frames_sent = 0;
  uint64_t frames_seen = 0;
  TimePoint waiting_since = kNoDeadline;
  // The handler waits to start (the client gives the stream no window and
  // enough handlers wait on one already), since then.
  bool gated = false;
  TimePoint gated_at{};

  async::CancelFunc ctx_cancel;
  bool ctx_made = false;

  // Where the connection's stream set holds the stream.
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
  std::size_t set_slot = kNoSlot;
};

}  // namespace ferni::lib::http::detail
