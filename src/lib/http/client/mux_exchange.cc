/*
 * Runs one request and its response over a single stream of a multiplexed connection, independent
 * of which protocol carries it. The connection feeds received fields, data and head ends into a
 * MuxStream; coroutines wait on that stream's wakers and check its flags again after waking. A
 * stream is prepared first; then the exchange sends the head, starts a detached task for any
 * request body and waits for the final head. The response it returns reads its body from the
 * stream's buffer. Failures and early closes go through CancelExchange, and FinishExchange marks
 * the end, possibly more than once for a stream.
 */
#include "lib/http/client/mux_exchange.h"

#include <charconv>

#include "lib/base/format.h"
#include "lib/http/buffers.h"
#include "lib/http/errors.h"
#include "lib/http/status.h"

namespace ferni::lib::http::detail {

namespace {

namespace asio = boost::asio;

// Interim heads accepted for one request, 100 Continue included. The 17th fails the exchange, so a
// server cannot keep it waiting on 1xx answers forever.
constexpr int kMaxInterim = 16;
// What each field costs beyond its name and value, as the protocols count
// header list sizes.
constexpr std::size_t kFieldOverhead = 32;
// Request body bytes read at once.
constexpr std::size_t kBodyChunk = 32 * 1024;

// Fields the multiplexed protocols forbid or that the request's framing decides.
bool skippedField(std::string_view name) {
  // The comparison is exact, so names must be in canonical case. Host travels as the authority
  // from RequestHead, while RequestFields works out the length and trailer fields itself.
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" || name == "Transfer-Encoding" ||
         name == "Upgrade" || name == "Host" || name == "Content-Length" || name == "Trailer";
}

// 18 digits always fit an int64_t, so overflow is ruled out up front. The whole string must be a
// number: "12, 12" and "-1" both fail. The value in out counts only when the result is true.
bool parseLength(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

// The size is counted before a field is judged, so dropped fields use up the limit too: ":status"
// with "200" costs 7 + 3 + 32 = 42. Past the limit fields are discarded and a flag is set, which
// OnHead turns into an error.
void MuxStream::OnField(std::string_view n, std::string_view v, std::size_t limit) {
  head_bytes += n.size() + v.size() + kFieldOverhead;
  if (head_bytes > limit) {
    head_too_large = true;
    return;
  }
  if (n == ":status") {
    // A value that is no number leaves 0, which OnHead rejects as an invalid status.
    int code = 0;
    std::from_chars(v.data(), v.data() + v.size(), code);
    status = code;
  } else if (!n.empty() && n[0] == ':') {
    // no other pseudo-field belongs in a response
  } else if (!ValidHeaderFieldName(n) || !ValidHeaderFieldValue(v)) {
    // dropped
  } else if (head_done) {
    // Trailers keep counting against the final head's total, since head_bytes is reset after
    // interim heads only.
    trailer->AddCanonical(CanonicalHeaderKey(n), std::string(v));
  } else {
    fields.AddCanonical(CanonicalHeaderKey(n), std::string(v));
  }
}

void MuxStream::OnData(const uint8_t* data, std::size_t len) {
  got_bytes = true;
  // Once the queued bytes have all been read, the buffer restarts at zero, so the part already
  // consumed does not keep growing. With 100 bytes queued and 40 read, nothing moves and new data
  // goes to the end.
  if (in_off == in.size()) {
    in.clear();
    in_off = 0;
  }
  in.append(reinterpret_cast<const char*>(data), len);
  body_wait.Wake();
}

// Runs when a block of fields is complete and sorts it by status: interim, invalid or final. Any
// block after the final head counts as trailers. The returned error is for the connection to act
// on.
Error MuxStream::OnHead(bool end_stream) {
  if (head_done) {  // trailers
    if (end_stream) {
      end = true;
      body_wait.Wake();
    }
    return {};
  }
  if (head_too_large) return Error("http: response header too large");
  got_bytes = true;
  Error err;
  if (status >= 100 && status < 200) {
    if (++interim_count > kMaxInterim) {
      err = Error("http: too many 1xx informational responses");
    } else if (status == kStatusContinue) {
      // A 100 just releases the waiting request body. Other interim heads are queued for AwaitHead
      // to pass to the caller.
      continue_released = true;
      out_wait.Wake();
    } else {
      interim.emplace_back(status, std::move(fields));
    }
    // The next head gets the full size limit again.
    head_bytes = 0;
  } else if (status < 200 || status > 999) {
    err = Errorf("http: invalid response status %d", status);
  } else {
    final_status = status;
    head_done = true;
    end = end_stream;
    // The body sender may still be waiting for 100 Continue; a final answer ends that wait as
    // well.
    out_wait.Wake();
  }
  head_wait.Wake();
  return err;
}

Result<MuxRequestHead> RequestHead(const Request& req) {
  MuxRequestHead h;
  h.method = req.method.empty() ? "GET" : req.method;
  // A method follows the same token rules as a field name, so the same check serves.
  if (!ValidHeaderFieldName(h.method)) return Errorf("http: invalid method %q", h.method);
  h.authority = std::string(req.EffectiveHost());
  if (h.authority.empty()) return Error("http: no Host in request URL");
  h.path = req.url.RequestURI();
  if (h.path.empty()) h.path = "/";
  return h;
}

// An unusable connection is reported first and as retryable, because nothing of the request has
// been sent on it yet. Otherwise the result is the request context's own error, empty while it is
// live.
Error CanStart(const Request& req, bool unusable, const Error& lost, const char* unusable_text) {
  if (unusable) return RetryableConnError(lost ? lost : Error(unusable_text));
  return req.Context().Err();
}

// A length of 0 with a body other than NoBody still counts as a body, since its real size is then
// unknown, as it is with -1.
bool HasRequestBody(const Request& req) { return !(req.content_length == 0 && req.body.get() == NoBody().get()); }

// Passes string views to add, some of them into storage, so storage must stay alive and unchanged
// for as long as those views are used. An invalid field stops the walk after earlier ones have
// been added.
Error RequestFields(const Request& req, const ExchangeOptions& opts, bool has_body, std::string& storage,
                    const std::function<void(std::string_view, std::string_view)>& add) {
  for (const Header::Field& f : req.header.Fields()) {
    if (f.placeholder) continue;
    // Handled before validation, because the leading colon would not pass as a field name.
    if (f.name == ":protocol") {
      add(":protocol", f.value);
      continue;
    }
    if (!ValidHeaderFieldName(f.name)) return Errorf("http: invalid header field name %q", f.name);
    if (!ValidHeaderFieldValue(f.value)) return Errorf("http: invalid header field value for %q", f.name);
    if (skippedField(f.name) || (f.name == "Te" && f.value != "trailers")) continue;
    add(f.name, f.value);
  }
  const std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  if (opts.request_gzip && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && method != "HEAD")
    add("accept-encoding", "gzip");
  // One buffer for what the fields below point into, so that it does not move.
  storage.clear();
  // Marks where the length ends and the trailer names begin. With length 12 and trailers A and B,
  // storage becomes "12A, B" and the mark is 2, giving "12" and "A, B". Both views are taken after
  // the last append, which could have moved the buffer.
  std::size_t announced_at = 0;
  if (has_body && req.content_length > 0) {
    storage = std::to_string(req.content_length);
    announced_at = storage.size();
  }
  for (std::string_view k : req.trailer.Keys()) {
    if (storage.size() > announced_at) storage += ", ";
    storage.append(k);
  }
  if (announced_at > 0) add("content-length", std::string_view(storage).substr(0, announced_at));
  if (storage.size() > announced_at && has_body) add("trailer", std::string_view(storage).substr(announced_at));
  return {};
}

async::Task<Error> AwaitHead(MuxStream& s, const ExchangeOptions& opts, const asio::any_io_executor& ex,
                             const char* closed_text) {
  // Fixed once for the whole wait, so interim responses do not extend it. Zero or less means no
  // limit.
  const TimePoint deadline = opts.response_header_timeout > async::Clock::duration::zero()
                                 ? async::Clock::now() + opts.response_header_timeout
                                 : kNoDeadline;
  for (;;) {
    while (!s.interim.empty()) {
      // Taken out of the queue before the callback is awaited, because more interim heads may be
      // appended while it is suspended.
      auto [code, header] = std::move(s.interim.front());
      s.interim.erase(s.interim.begin());
      if (opts.got_1xx)
        if (Error err = co_await (*opts.got_1xx)(code, header)) co_return err;
    }
    // Checked before the errors: a head that arrived in full is returned even if the stream failed
    // afterwards, and the body read then reports that failure.
    if (s.head_done) co_return Error();
    if (s.err) co_return s.err;
    if (s.closed) co_return Error(closed_text);
    if (!co_await s.head_wait.Until(ex, deadline)) co_return ResponseHeaderTimeoutError();
  }
}

namespace {

// The response body: bytes the connection received for the stream.
class MuxClientBody final : public Body {
 public:
  MuxClientBody(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  // Dropping the body unread ends the exchange just as Close() does.
  ~MuxClientBody() override { (void)Close(); }

  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (closed_) co_return ErrBodyReadAfterClose();
    if (err_) co_return err_;
    if (done_) co_return ErrEOF();
    if (buf.empty()) co_return std::size_t{0};
    MuxStream& s = *s_;
    for (;;) {
      // Queued bytes go out before the end or an error is looked at, so data received ahead of a
      // reset still reaches the reader. The connection is told how many were taken.
      if (s.in.size() > s.in_off) {
        const std::size_t n = TakeQueued(s.in, s.in_off, buf);
        c_->BodyConsumed(s, n);
        co_return n;
      }
      if (s.end) {
        done_ = true;
        c_->FinishExchange(s);
        co_return ErrEOF();
      }
      if (s.err || s.closed) {
        err_ = s.err ? s.err : Error("http: stream closed before the response ended");
        c_->FinishExchange(s);
        co_return err_;
      }
      co_await s.body_wait.Until(c_->Executor(), kNoDeadline);
    }
  }

  // Cancels the stream only if the reader stopped before its end or a failure. Further calls do
  // nothing.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!done_ && !err_) c_->CancelExchange(*s_, ErrBodyReadAfterClose());
    c_->FinishExchange(*s_);
    return {};
  }

 private:
  std::shared_ptr<MuxConn> c_;
  std::shared_ptr<MuxStream> s_;
  bool closed_ = false;
  bool done_ = false;
  Error err_;
};

async::Task<Error> pumpBody(MuxConn& c, MuxStream& s, async::Clock::duration continue_wait) {
  const auto& ex = c.Executor();
  // Checked again after each wait and each body read, as the stream may end during any of them.
  auto gone = [&] { return s.finished || s.closed || c.ConnLost() || s.err; };
  if (s.expect_continue && continue_wait > async::Clock::duration::zero()) {
    // The body waits for 100 Continue, a final answer, or the timeout.
    const TimePoint until = async::Clock::now() + continue_wait;
    while (!s.continue_released && !s.head_done && !gone() && async::Clock::now() < until)
      co_await s.out_wait.Until(ex, until);
    // Answered without 100 Continue: the body stays unsent (the exchange
    // resets the stream once the answer is read).
    if (s.head_done && !s.continue_released) co_return Error();
  }
  const int64_t declared = s.req ? s.req->content_length : -1;
  int64_t sent = 0;
  std::string chunk(kBodyChunk, '\0');
  for (;;) {
    while (!c.BodyRoom(s) && !gone()) co_await s.out_wait.Until(ex, kNoDeadline);
    if (gone()) co_return Error();
    s.body_touched = true;
    // This copy keeps the body alive through the read, even if the stream lets go of its own
    // pointer meanwhile.
    BodyPtr body = s.req_body;
    Result<std::size_t> n = co_await body->Read(std::span<char>(chunk.data(), chunk.size()));
    if (gone()) co_return Error();
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      co_return n.error();
    }
    sent += static_cast<int64_t>(*n);
    // Checked before queueing, so bytes beyond the declared length are not sent. A short body
    // shows up at EOF: 10 bytes against a declared 20 fail after the loop. Lengths of 0 and -1
    // skip both checks.
    if (declared > 0 && sent > declared) co_return Errorf("http: ContentLength=%d with Body length %d", declared, sent);
    if (*n > 0) c.QueueBody(s, chunk.data(), *n);
  }
  if (declared > 0 && sent != declared) co_return Errorf("http: ContentLength=%d with Body length %d", declared, sent);
  // Set before the empty QueueBody call, which adds no bytes but lets the connection see that the
  // body is complete.
  s.out_done = true;
  c.QueueBody(s, nullptr, 0);
  co_return Error();
}

}  // namespace

ResponsePtr MakeMuxResponse(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s, Request& req,
                            std::string_view proto, int major) {
  auto resp = std::make_unique<Response>();
  resp->status_code = s->final_status;
  resp->status = Sprintf("%d %s", s->final_status, StatusText(s->final_status));
  resp->proto = std::string(proto);
  resp->proto_major = major;
  resp->proto_minor = 0;
  resp->header = std::move(s->fields);
  resp->tls = c->ResponseTls();
  resp->request = &req;
  // Trailers already in go to the response's own, which the body fills.
  *resp->TrailerPtr() = std::move(*s->trailer);
  // Repointed after the move, so trailers that arrive later land in the response the caller
  // already holds.
  s->trailer = resp->TrailerPtr();
  int64_t length = -1;
  const bool bodiless =
      s->method == "HEAD" || s->final_status == kStatusNoContent || s->final_status == kStatusNotModified;
  resp->content_length = parseLength(resp->header.Get("Content-Length"), length) ? length : -1;
  // No body reader is needed when the answer cannot have a body or has already ended empty. If a
  // bodiless answer is still open, the stream is cancelled so that the exchange can finish now.
  if (bodiless || (s->end && s->in.size() == s->in_off)) {
    if (bodiless) resp->content_length = 0;
    if (!s->end) c->CancelExchange(*s, Error("http: body of a bodiless response"));
    c->FinishExchange(*s);
    return resp;
  }
  resp->body = std::make_shared<MuxClientBody>(std::move(c), std::move(s));
  return resp;
}

// Runs detached, so no caller would receive an exception; it becomes an error that cancels the
// exchange. The shared pointers, taken by value, keep the connection and stream alive until the
// body is closed.
async::Task<void> SendRequestBody(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s,
                                  async::Clock::duration continue_wait) {
  Error err;
  try {
    err = co_await pumpBody(*c, *s, continue_wait);
  } catch (const std::exception& e) {
    err = Errorf("http: writing request body: %s", e.what());
  }
  if (s->req_body) (void)s->req_body->Close();
  if (err) c->CancelExchange(*s, err);
}

// Notifies once at most. Posting keeps the notification out of the caller's stack, and the weak
// pointer lets the connection go away before it runs.
void MuxConn::NotifyClosedLater(std::weak_ptr<MuxConn> self) {
  if (notified_closed_) return;
  notified_closed_ = true;
  asio::post(Executor(), [weak = std::move(self)] {
    if (auto c = weak.lock()) c->NotifyClosed();
  });
}

// Keeps a plain pointer to the request, which must therefore outlive the exchange. Without a body,
// out_done is true from the start and no sender is spawned.
void PrepareMuxStream(MuxStream& s, Request& req, std::string method, bool has_body) {
  s.req = &req;
  s.req_body = req.body;
  s.method = std::move(method);
  s.expect_continue = has_body && req.ExpectsContinue();
  s.out_done = !has_body;
}

async::Task<Result<ResponsePtr>> RunMuxExchange(std::shared_ptr<MuxConn> c, std::shared_ptr<MuxStream> s,
                                                Request& req, const ExchangeOptions& opts, const char* closed_text,
                                                std::string_view proto, int major) {
  const async::Ctx& ctx = req.Context();
  // The stream stores this watch, so owning pointers in it would keep the stream alive in a cycle.
  // The cancellation is posted to the connection's executor, where the stream's state is used, and
  // is dropped if the exchange has finished by then.
  s->ctx_watch = async::AfterFunc(ctx, [weak_conn = std::weak_ptr<MuxConn>(c), weak_s = std::weak_ptr<MuxStream>(s),
                                        ctx, ex = c->Executor()] {
    asio::post(ex, [weak_conn, weak_s, ctx] {
      auto conn = weak_conn.lock();
      auto st = weak_s.lock();
      if (!conn || !st || st->finished) return;
      Error err = ctx.Err();
      conn->CancelExchange(*st, err ? err : ErrCanceled());
    });
  });
  c->QueueBody(*s, nullptr, 0);  // the head goes out
  if (!s->out_done) {
    // Zero means that the body does not wait for 100 Continue.
    const auto wait = s->expect_continue ? opts.expect_continue_timeout : async::Clock::duration::zero();
    asio::co_spawn(c->Executor(), SendRequestBody(c, s, wait), asio::detached);
  }
  // A timeout, a lost stream or an error from the 1xx callback ends here. The stream is cancelled
  // with that error before it is finished, which also stops a body sender still running.
  if (Error err = co_await AwaitHead(*s, opts, c->Executor(), closed_text)) {
    c->CancelExchange(*s, err);
    c->FinishExchange(*s);
    co_return err;
  }
  co_return MakeMuxResponse(std::move(c), std::move(s), req, proto, major);
}

}  // namespace ferni::lib::http::detail
