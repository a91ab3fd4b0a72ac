// HTTP/3 client request streams: the request head and body going out, the
// response head, body and trailers coming back, resets and GOAWAY.
#include <charconv>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/buffers.h"
#include "lib/http/client/h3_client_internal.h"
#include "lib/http/errors.h"
#include "lib/http/h3/quic_io.h"
#include "lib/http/status.h"

namespace ferni::lib::http::detail {

namespace {

namespace asio = boost::asio;

constexpr int kMaxInterim = 16;
// Request body bytes read ahead of what the server acknowledged, per stream.
constexpr std::size_t kBodyChunk = 32 * 1024;
constexpr std::size_t kBodyHigh = 256 * 1024;

// Fields HTTP/3 forbids or that the request's framing decides.
bool skippedField(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" || name == "Transfer-Encoding" ||
         name == "Upgrade" || name == "Host" || name == "Content-Length" || name == "Trailer";
}

bool parseLength(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

H3ClientStream* S(void* sud) { return static_cast<H3ClientStream*>(sud); }
H3ClientConn& C(void* ud) { return *static_cast<H3ClientConn*>(ud); }

}  // namespace

// The response body: bytes the connection received for the stream.
class H3ClientBody final : public Body {
 public:
  H3ClientBody(std::shared_ptr<H3ClientConn> c, std::shared_ptr<H3ClientStream> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  ~H3ClientBody() override { (void)Close(); }

  async::Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (closed_) co_return ErrBodyReadAfterClose();
    if (err_) co_return err_;
    if (done_) co_return ErrEOF();
    if (buf.empty()) co_return std::size_t{0};
    H3ClientStream& s = *s_;
    for (;;) {
      if (s.in.size() > s.in_off) {
        const std::size_t n = TakeQueued(s.in, s.in_off, buf);
        c_->Consumed(s, n);
        co_return n;
      }
      if (s.end) {
        done_ = true;
        c_->FinishExchange(s);
        co_return ErrEOF();
      }
      if (s.err || s.closed) {
        err_ = s.err ? s.err : Error("http3: stream closed before the response ended");
        c_->FinishExchange(s);
        co_return err_;
      }
      co_await s.body_wait.Until(c_->Executor(), kNoDeadline);
    }
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!done_ && !err_) c_->Abort(*s_, NGHTTP3_H3_REQUEST_CANCELLED, ErrBodyReadAfterClose());
    c_->FinishExchange(*s_);
    return {};
  }

 private:
  std::shared_ptr<H3ClientConn> c_;
  std::shared_ptr<H3ClientStream> s_;
  bool closed_ = false;
  bool done_ = false;
  Error err_;
};

struct H3StreamCallbacks {
  static int acked(nghttp3_conn*, int64_t, uint64_t len, void*, void* sud) {
    H3ClientStream* s = S(sud);
    if (!s) return 0;
    while (len > 0 && !s->out.empty() && s->handed > 0) {
      std::string& front = s->out.front();
      const std::size_t take = std::min<uint64_t>(len, front.size() - s->front_acked);
      s->front_acked += take;
      s->out_bytes -= take;
      len -= take;
      if (s->front_acked == front.size()) {
        s->out.pop_front();
        --s->handed;
        s->front_acked = 0;
      }
    }
    s->out_wait.Wake();
    return 0;
  }

  static int streamClose(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
    H3ClientConn& c = C(ud);
    if (H3ClientStream* s = S(sud)) {
      s->closed = true;
      if (!s->end && !s->err) {
        Error err = H3StreamError(id, code, true);
        const bool unprocessed = code == NGHTTP3_H3_REQUEST_REJECTED || (c.goaway_ && id >= c.goaway_id_);
        s->err = unprocessed ? RetryableConnError(std::move(err)) : std::move(err);
      }
      s->wakeAll();
    }
    c.streams_.erase(id);
    return 0;
  }

  static int recvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void* sud) {
    H3ClientConn& c = C(ud);
    H3ClientStream* s = S(sud);
    if (!s || s->finished) {
      // Nobody reads it: the window opens at once.
      ngtcp2_conn_extend_max_stream_offset(c.Q(), id, len);
      ngtcp2_conn_extend_max_offset(c.Q(), len);
      return 0;
    }
    s->got_bytes = true;
    if (s->in_off == s->in.size()) {
      s->in.clear();
      s->in_off = 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->body_wait.Wake();
    return 0;
  }

  static int deferredConsume(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
    H3ClientConn& c = C(ud);
    ngtcp2_conn_extend_max_stream_offset(c.Q(), id, n);
    ngtcp2_conn_extend_max_offset(c.Q(), n);
    return 0;
  }

  static int beginHeaders(nghttp3_conn*, int64_t, void*, void* sud) {
    if (H3ClientStream* s = S(sud); s && !s->head_done) {
      s->status = 0;
      s->fields.Clear();
    }
    return 0;
  }

  static int recvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                        void* sud) {
    H3ClientStream* s = S(sud);
    if (!s) return 0;
    const nghttp3_vec nb = nghttp3_rcbuf_get_buf(name), vb = nghttp3_rcbuf_get_buf(value);
    const std::string_view n(reinterpret_cast<const char*>(nb.base), nb.len);
    const std::string_view v(reinterpret_cast<const char*>(vb.base), vb.len);
    s->head_bytes += n.size() + v.size() + 32;
    if (s->head_bytes > C(ud).opts_.max_response_header_bytes) {
      s->head_too_large = true;
      return 0;
    }
    if (n == ":status") {
      int code = 0;
      std::from_chars(v.data(), v.data() + v.size(), code);
      s->status = code;
    } else if (!n.empty() && n[0] == ':') {
      // no other pseudo-field belongs in a response
    } else if (!ValidHeaderFieldName(n) || !ValidHeaderFieldValue(v)) {
      // dropped, as the other protocols drop them
    } else if (s->in_trailers) {
      s->trailer->AddCanonical(CanonicalHeaderKey(n), std::string(v));
    } else {
      s->fields.AddCanonical(CanonicalHeaderKey(n), std::string(v));
    }
    return 0;
  }

  static int endHeaders(nghttp3_conn*, int64_t, int fin, void* ud, void* sud) {
    H3ClientConn& c = C(ud);
    H3ClientStream* s = S(sud);
    if (!s || s->in_trailers) return 0;
    if (s->head_too_large) {
      c.Abort(*s, NGHTTP3_H3_EXCESSIVE_LOAD, Error("http3: response header too large"));
      return 0;
    }
    s->got_bytes = true;
    if (s->status >= 100 && s->status < 200) {
      if (++s->interim_count > kMaxInterim) {
        c.Abort(*s, NGHTTP3_H3_EXCESSIVE_LOAD, Error("http: too many 1xx informational responses"));
      } else if (s->status == kStatusContinue) {
        s->continue_released = true;
        s->out_wait.Wake();
      } else {
        s->interim.emplace_back(s->status, std::move(s->fields));
      }
      s->head_bytes = 0;
    } else if (s->status < 200 || s->status > 999) {
      c.Abort(*s, NGHTTP3_H3_MESSAGE_ERROR, Errorf("http3: invalid response status %d", s->status));
    } else {
      s->final_status = s->status;
      s->head_done = true;
      s->end = fin != 0;
      s->out_wait.Wake();
    }
    s->head_wait.Wake();
    return 0;
  }

  static int beginTrailers(nghttp3_conn*, int64_t, void*, void* sud) {
    if (H3ClientStream* s = S(sud)) s->in_trailers = true;
    return 0;
  }

  static int endStream(nghttp3_conn*, int64_t, void*, void* sud) {
    if (H3ClientStream* s = S(sud)) {
      s->end = true;
      s->body_wait.Wake();
      s->head_wait.Wake();
    }
    return 0;
  }

  static int stopSending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    if (ngtcp2_conn_shutdown_stream_read(C(ud).Q(), id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int resetStream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    if (ngtcp2_conn_shutdown_stream_write(C(ud).Q(), id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // GOAWAY: streams from id on will not be served.
  static int shutdown(nghttp3_conn*, int64_t id, void* ud) {
    H3ClientConn& c = C(ud);
    c.goaway_ = true;
    c.goaway_id_ = id;
    for (auto& [sid, s] : c.streams_)
      if (sid >= id && !s->err) {
        s->err = RetryableConnError(Error("http3: server sent GOAWAY before serving the request"));
        s->wakeAll();
      }
    c.markUnusable();
    if (c.active_ == 0)
      asio::post(c.ex_, [weak = c.weak_from_this()] {
        if (auto self = weak.lock(); self && self->active_ == 0) self->Close();
      });
    return 0;
  }

  // The request body, as nghttp3 asks for it.
  static nghttp3_ssize readBody(nghttp3_conn* h3, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                void*, void* sud) {
    H3ClientStream* s = S(sud);
    if (!s) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    size_t n = 0;
    while (n < veccnt && s->handed < s->out.size()) {
      std::string& chunk = s->out[s->handed++];
      vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
      vec[n].len = chunk.size();
      ++n;
    }
    if (s->out_done && s->handed == s->out.size()) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      if (s->req && !s->req->trailer.Empty() && !s->trailers_sent) {
        s->trailers_sent = true;
        std::vector<std::pair<std::string, std::string>> fields;
        for (const Header::Field& f : s->req->trailer.Fields())
          if (!f.placeholder && ValidHeaderFieldName(f.name) && ValidHeaderFieldValue(f.value))
            fields.emplace_back(ToLowerASCII(f.name), f.value);
        std::vector<nghttp3_nv> nva;
        for (const auto& [k, v] : fields) nva.push_back(h3::MakeNv(k, v));
        if (!nva.empty() && nghttp3_conn_submit_trailers(h3, id, nva.data(), nva.size()) == 0)
          *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

nghttp3_callbacks H3ClientStreamCallbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3StreamCallbacks::acked;
  cb.stream_close = H3StreamCallbacks::streamClose;
  cb.recv_data = H3StreamCallbacks::recvData;
  cb.deferred_consume = H3StreamCallbacks::deferredConsume;
  cb.begin_headers = H3StreamCallbacks::beginHeaders;
  cb.recv_header = H3StreamCallbacks::recvHeader;
  cb.end_headers = H3StreamCallbacks::endHeaders;
  cb.begin_trailers = H3StreamCallbacks::beginTrailers;
  cb.recv_trailer = H3StreamCallbacks::recvHeader;
  cb.end_stream = H3StreamCallbacks::endStream;
  cb.stop_sending = H3StreamCallbacks::stopSending;
  cb.reset_stream = H3StreamCallbacks::resetStream;
  cb.shutdown = H3StreamCallbacks::shutdown;
  return cb;
}

// ---------------------------------------------------------------------------

void H3ClientConn::Consumed(H3ClientStream& s, std::size_t n) {
  if (closed_ || !conn_ || n == 0) return;
  // The connection's window opens whether or not the stream is still open.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleSend();
}

void H3ClientConn::Abort(H3ClientStream& s, uint64_t code, Error why) {
  if (!s.err) s.err = std::move(why);
  if (!s.closed && !closed_ && conn_ && s.id >= 0) {
    ngtcp2_conn_shutdown_stream(conn_, s.id, code);
    ScheduleSend();
  }
  s.wakeAll();
}

void H3ClientConn::FinishExchange(H3ClientStream& s) {
  if (s.finished) return;
  s.finished = true;
  s.ctx_watch.Stop();
  s.req = nullptr;
  // The answer is complete while the request is still going out: the
  // server wants no more of it.
  if (!s.out_done && !s.closed && !closed_ && conn_) {
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, NGHTTP3_H3_NO_ERROR);
    ScheduleSend();
  }
  Consumed(s, s.in.size() - s.in_off);
  std::string().swap(s.in);
  s.in_off = 0;
  --active_;
  if (goaway_ && active_ == 0) {
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->active_ == 0) self->Close();
    });
    return;
  }
  if (CanTakeRequest())
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->CanTakeRequest()) self->NotifyAvailable();
    });
}

void H3ClientConn::kick(H3ClientStream& s) {
  if (s.deferred && !s.closed && h3_) {
    s.deferred = false;
    nghttp3_conn_resume_stream(h3_, s.id);
  }
  ScheduleSend();
}

async::Task<Result<ResponsePtr>> H3ClientConn::RoundTrip(Request& req, const ExchangeOptions& opts) {
  auto self = shared_from_this();
  if (Closed()) co_return RetryableConnError(lost_ ? lost_ : Error("http3: connection not usable"));
  const async::Ctx& ctx = req.Context();
  if (Error err = ctx.Err()) co_return err;

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!ValidHeaderFieldName(method)) co_return Errorf("http: invalid method %q", method);
  const std::string authority(req.EffectiveHost());
  if (authority.empty()) co_return Error("http: no Host in request URL");
  std::string path = req.url.RequestURI();
  if (path.empty()) path = "/";
  const bool has_body = !(req.content_length == 0 && req.body.get() == NoBody().get());

  // Fields the head carries, names in lower case.
  std::vector<std::pair<std::string, std::string>> fields{{":method", method},
                                                          {":scheme", req.url.scheme.empty() ? "https" : req.url.scheme},
                                                          {":authority", authority},
                                                          {":path", path}};
  for (const Header::Field& f : req.header.Fields()) {
    if (f.placeholder) continue;
    if (!ValidHeaderFieldName(f.name)) co_return Errorf("http: invalid header field name %q", f.name);
    if (!ValidHeaderFieldValue(f.value)) co_return Errorf("http: invalid header field value for %q", f.name);
    if (skippedField(f.name) || (f.name == "Te" && f.value != "trailers")) continue;
    fields.emplace_back(ToLowerASCII(f.name), f.value);
  }
  if (opts.request_gzip && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && method != "HEAD")
    fields.emplace_back("accept-encoding", "gzip");
  if (has_body && req.content_length > 0) fields.emplace_back("content-length", std::to_string(req.content_length));
  std::string announced;
  for (std::string_view k : req.trailer.Keys()) {
    if (!announced.empty()) announced += ", ";
    announced.append(k);
  }
  if (!announced.empty() && has_body) fields.emplace_back("trailer", std::move(announced));

  // Early data carries only what may be replayed: the rest waits for the
  // handshake.
  if (!handshake_done_ && (has_body || !IsSafeMethod(method)))
    if (Error err = co_await awaitHandshake(ctx)) co_return RetryableConnError(err);
  if (Closed() || !h3_ || !CanTakeRequest())
    co_return RetryableConnError(lost_ ? lost_ : Error("http3: connection not usable"));

  auto s = std::make_shared<H3ClientStream>();
  s->req = &req;
  s->req_body = req.body;
  s->method = method;
  s->expect_continue = has_body && req.ExpectsContinue();
  s->out_done = !has_body;
  int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, s.get()); rv != 0)
    co_return RetryableConnError(Errorf("http3: %s", ngtcp2_strerror(rv)));
  s->id = id;
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [k, v] : fields) nva.push_back(h3::MakeNv(k, v));
  nghttp3_data_reader reader{H3StreamCallbacks::readBody};
  if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), has_body ? &reader : nullptr, s.get());
      rv != 0) {
    ngtcp2_conn_shutdown_stream(conn_, id, NGHTTP3_H3_INTERNAL_ERROR);
    co_return Errorf("http3: %s", nghttp3_strerror(rv));
  }
  streams_.emplace(id, s);
  ++active_;
  s->ctx_watch = async::AfterFunc(ctx, [weak_conn = weak_from_this(), weak_s = std::weak_ptr<H3ClientStream>(s), ctx,
                                        ex = ex_] {
    asio::post(ex, [weak_conn, weak_s, ctx] {
      auto c = weak_conn.lock();
      auto st = weak_s.lock();
      if (!c || !st || st->finished) return;
      Error err = ctx.Err();
      c->Abort(*st, NGHTTP3_H3_REQUEST_CANCELLED, err ? err : ErrCanceled());
    });
  });
  ScheduleSend();
  if (has_body) {
    const auto wait = s->expect_continue ? opts.expect_continue_timeout : async::Clock::duration::zero();
    asio::co_spawn(ex_, sendBody(self, s, wait), asio::detached);
  }

  if (Error err = co_await awaitHead(*s, opts)) {
    Abort(*s, NGHTTP3_H3_REQUEST_CANCELLED, err);
    FinishExchange(*s);
    co_return err;
  }
  co_return makeResponse(s, req);
}

async::Task<Error> H3ClientConn::awaitHead(H3ClientStream& s, const ExchangeOptions& opts) {
  const TimePoint deadline = opts.response_header_timeout > async::Clock::duration::zero()
                                 ? async::Clock::now() + opts.response_header_timeout
                                 : kNoDeadline;
  for (;;) {
    while (!s.interim.empty()) {
      auto [code, header] = std::move(s.interim.front());
      s.interim.erase(s.interim.begin());
      if (opts.got_1xx)
        if (Error err = co_await opts.got_1xx(code, header)) co_return err;
    }
    if (s.head_done) co_return Error();
    if (s.err) co_return s.err;
    if (s.closed) co_return Error("http3: stream closed before the response");
    if (!co_await s.head_wait.Until(ex_, deadline)) co_return ResponseHeaderTimeoutError();
  }
}

ResponsePtr H3ClientConn::makeResponse(std::shared_ptr<H3ClientStream> s, Request& req) {
  auto resp = std::make_unique<Response>();
  resp->status_code = s->final_status;
  resp->status = Sprintf("%d %s", s->final_status, StatusText(s->final_status));
  resp->proto = "HTTP/3.0";
  resp->proto_major = 3;
  resp->proto_minor = 0;
  resp->header = std::move(s->fields);
  resp->tls = tls_state_;
  resp->request = &req;
  *resp->TrailerPtr() = std::move(*s->trailer);
  s->trailer = resp->TrailerPtr();
  int64_t length = -1;
  const bool bodiless =
      s->method == "HEAD" || s->final_status == kStatusNoContent || s->final_status == kStatusNotModified;
  resp->content_length = parseLength(resp->header.Get("Content-Length"), length) ? length : -1;
  if (bodiless || (s->end && s->in.size() == s->in_off)) {
    if (bodiless) resp->content_length = 0;
    if (!s->end) Abort(*s, NGHTTP3_H3_REQUEST_CANCELLED, Error("http3: body of a bodiless response"));
    FinishExchange(*s);
    return resp;
  }
  resp->body = std::make_shared<H3ClientBody>(shared_from_this(), std::move(s));
  return resp;
}

async::Task<void> H3ClientConn::sendBody(std::shared_ptr<H3ClientConn> self, std::shared_ptr<H3ClientStream> s,
                                         async::Clock::duration continue_wait) {
  (void)self;
  Error err;
  try {
    err = co_await pumpBody(*s, continue_wait);
  } catch (const std::exception& e) {
    err = Errorf("http: writing request body: %s", e.what());
  }
  if (s->req_body) (void)s->req_body->Close();
  if (err) Abort(*s, NGHTTP3_H3_REQUEST_CANCELLED, err);
}

async::Task<Error> H3ClientConn::pumpBody(H3ClientStream& s, async::Clock::duration continue_wait) {
  auto gone = [&] { return s.finished || s.closed || closed_ || s.err; };
  if (s.expect_continue && continue_wait > async::Clock::duration::zero()) {
    const TimePoint until = async::Clock::now() + continue_wait;
    while (!s.continue_released && !s.head_done && !gone() && async::Clock::now() < until)
      co_await s.out_wait.Until(ex_, until);
    // Answered without 100 Continue: the body stays unsent.
    if (s.head_done && !s.continue_released) co_return Error();
  }
  const int64_t declared = s.req ? s.req->content_length : -1;
  int64_t sent = 0;
  std::string chunk(kBodyChunk, '\0');
  for (;;) {
    while (s.out_bytes >= kBodyHigh && !gone()) co_await s.out_wait.Until(ex_, kNoDeadline);
    if (gone()) co_return Error();
    s.body_touched = true;
    BodyPtr body = s.req_body;
    Result<std::size_t> n = co_await body->Read(std::span<char>(chunk.data(), chunk.size()));
    if (gone()) co_return Error();
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      co_return n.error();
    }
    sent += static_cast<int64_t>(*n);
    if (declared > 0 && sent > declared) co_return Errorf("http: ContentLength=%d with Body length %d", declared, sent);
    if (*n == 0) continue;
    s.out.emplace_back(chunk.data(), *n);
    s.out_bytes += *n;
    kick(s);
  }
  if (declared > 0 && sent != declared) co_return Errorf("http: ContentLength=%d with Body length %d", declared, sent);
  s.out_done = true;
  kick(s);
  co_return Error();
}

}  // namespace ferni::lib::http::detail
