// Helpers for the HTTP/2 tests of this folder: a blocking HTTP/2 client (an
// nghttp2 client session over a socket, in the clear or over TLS) and raw
// frame building for clients that misbehave on purpose.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/test_util.h"

namespace ferni::lib::http::testing {

// Runs an nghttp2 client session over a blocking socket, and builds or reads single frames on a
// bare descriptor for tests that bypass the session. Each request gets an id, under which the
// outgoing body and the H2Response are kept. What the session wants to send gathers in one buffer
// that flush() writes out; what readSome() receives goes back into the session, whose callbacks
// fill in the responses. There is no background thread: responses progress only while RunUntil(),
// or a method built on it, pumps the connection.
struct H2Response {
  int status = 0;
  std::vector<int> interim;  // 1xx statuses, in order
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::multimap<std::string, std::string> trailers;
  bool done = false;  // the stream ended normally
  // Set when the stream closes before an END_STREAM arrived, so a reset that follows a complete
  // response leaves this false and reset_code 0.
  bool reset = false;
  uint32_t reset_code = 0;
  std::vector<int32_t> promised;  // streams pushed with this one
  // Looks only in headers, not in trailers, and compares names exactly, so pass them in lowercase
  // as HTTP/2 carries them. An absent field and an empty one both give an empty string.
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Ended() const { return done || reset; }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A blocking socket connected to 127.0.0.1:port (-1 on failure).
inline int ConnectLoopback(int port) {
  // A failed socket() needs no branch of its own: connect() then fails on -1 too, and the caller
  // gets -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without TCP_NODELAY a small frame could be held back until the peer acknowledges earlier
  // bytes, which would distort tests that depend on timing.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into a false result instead of a SIGPIPE that would kill the test
// process.
inline bool WriteRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class H2Client {
 public:
  struct Options {
    // Sent as SETTINGS_INITIAL_WINDOW_SIZE, which sizes streams only. The connection's window
    // keeps its protocol default of 65535 bytes, so a large body can stall there first when
    // nothing is consumed.
    uint32_t window = 1 << 20;  // stream window we advertise
    bool enable_push = false;
    // Leave received body bytes unacknowledged (the server's sending
    // window then closes) until Consume() is called.
    bool manual_window = false;
    // The limit for one whole RunUntil() call, not for each read.
    std::chrono::milliseconds timeout{5000};
  };

  // Prior knowledge over a new connection to 127.0.0.1:port.
  explicit H2Client(int port, Options o) : opts_(o), fd_(ConnectLoopback(port)) { init(); }
  explicit H2Client(int port) : H2Client(port, Options()) {}
  // Over a TLS connection that negotiated "h2" (takes both).
  H2Client(SSL* ssl, int fd, Options o) : opts_(o), ssl_(ssl), fd_(fd) { init(); }
  // Takes down the session, the TLS object and the descriptor, all of which the client owns. No
  // GOAWAY is sent, so the server just sees the connection end.
  ~H2Client() {
    nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The session keeps `this` as its callbacks' user data, and a copy would free the session and
  // close the socket a second time.
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream. With a body, it is sent (then trailers); with
  // end_stream false the request stays open for Send().
  int32_t Request(const std::string& method, const std::string& path, const Fields& fields = {},
                  std::optional<std::string> body = std::nullopt, const Fields& trailers = {},
                  bool end_stream = true, const std::string& authority = "example.com") {
    // Pseudo-fields come first because HTTP/2 rejects a head in which one follows a regular field.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
    // A plain CONNECT names only the authority; HTTP/2 forbids :scheme and :path in it. A CONNECT
    // given a path keeps all four.
    if (method == "CONNECT" && path.empty()) all = {{":method", method}, {":authority", authority}};
    for (auto& f : fields) all.push_back(f);
    auto nva = toNv(all);
    // The session holds a bare pointer to this and reads it during later flushes, so outgoing_
    // must keep it alive after this method returns.
    auto out = std::make_shared<Outgoing>();
    out->data = body.value_or("");
    out->trailers = trailers;
    out->end = end_stream;
    nghttp2_data_provider prd;
    prd.source.ptr = out.get();
    prd.read_callback = &H2Client::readBody;
    // Without a provider, END_STREAM goes on the HEADERS frame itself. An empty but present body
    // still gets one, so the stream then ends with a DATA frame. Trailers alone need it too, since
    // readBody() is what submits them.
    const bool with_body = body.has_value() || !end_stream || !trailers.empty();
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &prd : nullptr,
                                              nullptr);
    // A negative id is an nghttp2 error, and nothing is recorded for it.
    if (id > 0) {
      outgoing_[id] = out;
      responses_[id];
    }
    flush();
    return id;
  }
  // More request body (and the end of it).
  void Send(int32_t id, const std::string& data, bool end) {
    // The id must come from a Request() that left the stream open: an unknown one would create a
    // null entry here, and once readBody() has reported the end, added data is not read.
    auto& out = outgoing_[id];
    out->data += data;
    out->end = end;
    // readBody() parks the stream when it runs dry, and nghttp2 does not ask it again until this
    // call.
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    flush();
  }
  // Announces a new size for the table our decoder keeps.
  void SetHeaderTableSize(uint32_t n) {
    // The session applies the new size to its own decoder when the server acknowledges the
    // SETTINGS.
    nghttp2_settings_entry e{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, n};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &e, 1);
    flush();
  }
  void Consume(int32_t id, std::size_t n) {
    // Counts for the stream and the connection together. It works only with manual_window, and the
    // session sends WINDOW_UPDATE once enough bytes have been consumed, not necessarily on each
    // call.
    nghttp2_session_consume(session_, id, n);
    flush();
  }
  // Lets the server send n more bytes on a stream (id 0: the connection).
  void OpenWindow(int32_t id, int32_t n) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n);
    flush();
  }
  // Bytes straight to the socket, after whatever the session queued.
  bool SendRaw(std::string_view data) {
    // Flushing first keeps the order on the wire. The session does not learn of the raw bytes, so
    // its view of stream states stays as it was.
    flush();
    return writeAll(data);
  }

  // Pumps the connection until pred() holds; false on timeout or when the
  // connection ended first.
  bool RunUntil(const std::function<bool()>& pred) {
    // Fixed once, so a server that keeps sending cannot push the deadline back.
    const auto until = std::chrono::steady_clock::now() + opts_.timeout;
    while (!pred()) {
      // Each read may have queued replies such as SETTINGS acknowledgements or window updates, and
      // the server may be waiting for them.
      flush();
      // The condition is asked once more because the failed write just above may be what makes it
      // true, as in WaitClosed().
      if (closed_) return pred();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // A poll that times out returns true, and the next round's deadline check ends the loop.
      if (!readSome(static_cast<int>(left.count()))) return pred();
    }
    return true;
  }
  // Pumps the connection for a while.
  void RunFor(std::chrono::milliseconds d) {
    // RunUntil() takes its limit from opts_, so the duration is swapped in for this call. The
    // condition is never true, hence only the time or the connection's end stops it.
    const auto saved = opts_.timeout;
    opts_.timeout = d;
    RunUntil([] { return false; });
    opts_.timeout = saved;
  }
  // How many more body bytes the server lets us send on a stream.
  int32_t SendWindow(int32_t id) const { return nghttp2_session_get_stream_remote_window_size(session_, id); }
  // Request and wait for its end.
  H2Response Fetch(const std::string& method, const std::string& path, const Fields& fields = {},
                   std::optional<std::string> body = std::nullopt, const Fields& trailers = {}) {
    const int32_t id = Request(method, path, fields, std::move(body), trailers);
    // The result is dropped: after a timeout or a lost connection the caller gets whatever
    // arrived, and Ended() is false.
    RunUntil([&] { return responses_[id].Ended(); });
    return responses_[id];
  }
  // An unknown id creates an empty response. The reference stays valid as other streams are added,
  // since std::map does not move its elements.
  H2Response& Response(int32_t id) { return responses_[id]; }
  bool Closed() const { return closed_; }
  bool GotGoaway() const { return goaway_; }
  uint32_t GoawayCode() const { return goaway_code_; }
  int32_t GoawayLastStream() const { return goaway_last_; }
  // Whether the connection has ended (the peer closed it).
  bool WaitClosed() {
    RunUntil([&] { return closed_; });
    return closed_;
  }

 private:
  // A request body as it is handed out: off counts the bytes the session has taken, and end false
  // means Send() may still add more.
  struct Outgoing {
    std::string data;
    std::size_t off = 0;
    Fields trailers;
    bool end = true;
  };

  // The result points into the strings of fields, which must outlive its use. The submit calls
  // copy names and values, so temporaries that last until they return are enough. The casts exist
  // because nghttp2_nv has non-const pointers.
  static std::vector<nghttp2_nv> toNv(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    return nva;
  }

  void init() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    // Only collects the bytes, so that flush() can write many frames at once. Reporting all n as
    // sent means the session never sees a blocked socket.
    nghttp2_session_callbacks_set_send_callback(cb, [](nghttp2_session*, const uint8_t* d, size_t n, int,
                                                       void* u) -> ssize_t {
      auto* c = static_cast<H2Client*>(u);
      c->pending_.append(reinterpret_cast<const char*>(d), n);
      return static_cast<ssize_t>(n);
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
               uint8_t, void* u) -> int {
          auto* c = static_cast<H2Client*>(u);
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          // A PUSH_PROMISE arrives on the parent stream, but its fields describe the promised one,
          // so they are filed there, where the pushed response's headers later join them.
          const int32_t id = f->hd.type == NGHTTP2_PUSH_PROMISE ? f->push_promise.promised_stream_id : f->hd.stream_id;
          H2Response& r = c->responses_[id];
          if (f->hd.type == NGHTTP2_PUSH_PROMISE) {
            r.headers.emplace(name, value);  // the promised request
          } else if (name == ":status") {
            // One variable serves the whole connection because HTTP/2 lets no other frame come
            // between the parts of a header block.
            c->status_ = std::stoi(value);
          } else if (c->status_ == 0 && r.status >= 200) {
            // A block without :status after a final head is the trailers. Take a 103, a 200 and a
            // closing block: the 103's fields match no branch and are dropped, the 200's go to
            // headers, the last block's come here.
            r.trailers.emplace(name, value);
          } else if (c->status_ >= 200) {
            r.headers.emplace(name, value);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, [](nghttp2_session*, const nghttp2_frame*,
                                                                   void* u) -> int {
      // Cleared before every header block; otherwise trailers would still see the 200 of the head
      // and be stored as headers.
      static_cast<H2Client*>(u)->status_ = 0;
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f,
                                                                void* u) -> int {
      auto* c = static_cast<H2Client*>(u);
      if (f->hd.type == NGHTTP2_GOAWAY) {
        c->goaway_ = true;
        c->goaway_code_ = f->goaway.error_code;
        c->goaway_last_ = f->goaway.last_stream_id;
      }
      if (f->hd.type == NGHTTP2_PUSH_PROMISE) c->responses_[f->hd.stream_id].promised.push_back(
          f->push_promise.promised_stream_id);
      // Runs after the block's fields have been delivered, so status_ is that of this frame. It is
      // 0 for trailers, which must not overwrite the response's status.
      if (f->hd.type == NGHTTP2_HEADERS && c->status_ != 0) {
        H2Response& r = c->responses_[f->hd.stream_id];
        if (c->status_ < 200) r.interim.push_back(c->status_);
        else r.status = c->status_;
      }
      // The flag may sit on the head, the last DATA frame or the trailers, so both frame types are
      // checked.
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        c->responses_[f->hd.stream_id].done = true;
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) -> int {
          static_cast<H2Client*>(u)->responses_[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t id, uint32_t code,
                                                                  void* u) -> int {
      auto* c = static_cast<H2Client*>(u);
      H2Response& r = c->responses_[id];
      if (!r.done) {
        r.reset = true;
        r.reset_code = code;
      }
      return 0;
    });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Stops the session from sending WINDOW_UPDATE by itself for received data.
    if (opts_.manual_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    // The session copies the callbacks and options, so both can be deleted right after.
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // These settings must be the first frame after the client preface, which nghttp2 sends on its
    // own; the flush puts both on the wire before any request.
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts_.window},
                                         {NGHTTP2_SETTINGS_ENABLE_PUSH, opts_.enable_push ? 1u : 0u}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
    flush();
  }

  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* out = static_cast<Outgoing*>(src->ptr);
    // With 20000 bytes queued, end set and len 16384, the first call returns 16384 and no flag;
    // the second copies the remaining 3616 and reports the end.
    const std::size_t n = std::min(len, out->data.size() - out->off);
    std::memcpy(buf, out->data.data() + out->off, n);
    out->off += n;
    if (out->off < out->data.size()) return static_cast<ssize_t>(n);
    // Nothing is left but more may come. Returning 0 here would produce an empty DATA frame, so
    // the stream is deferred until Send() resumes it.
    if (!out->end) return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // The data ends here but the stream must not: END_STREAM has to travel on the trailers'
    // HEADERS frame instead.
    if (!out->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = toNv(out->trailers);
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }

  void flush() {
    if (closed_) return;
    // Runs the send callback until the session has nothing more it may send; bodies held back by
    // flow control stay queued in it.
    nghttp2_session_send(session_);
    if (!pending_.empty()) {
      if (!writeAll(pending_)) closed_ = true;
      pending_.clear();
    }
  }
  bool writeAll(std::string_view data) {
    if (!ssl_) return WriteRaw(fd_, data);
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One read (waiting at most wait_ms); false when the connection ended.
  bool readSome(int wait_ms) {
    // OpenSSL may already hold decrypted bytes that poll() cannot see on the socket; waiting then
    // could time out with data at hand.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, wait_ms);
      // Silence is not an end: the connection still counts as open.
      if (r == 0) return true;
      if (r < 0) return false;
    }
    char buf[16384];
    const ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    // Parses everything read and runs the callbacks from inside this call. A negative result is a
    // fatal session error, treated like a closed connection.
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
      closed_ = true;
      return false;
    }
    return true;
  }

  Options opts_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::string pending_;
  // Entries stay for the client's lifetime, as the session refers to them by bare pointer.
  std::map<int32_t, std::shared_ptr<Outgoing>> outgoing_;
  std::map<int32_t, H2Response> responses_;
  // The :status of the header block being received, 0 until one is seen.
  int status_ = 0;
  // Set on end of input, a failed write from flush() or a session error, and not cleared again;
  // flush() does nothing from then on.
  bool closed_ = false;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  int32_t goaway_last_ = 0;
};

// ---- raw frames ----

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  // The length takes 24 bits, high byte first: 300 bytes give 00 01 2C. A payload of 16 MiB or
  // more would lose its upper bits.
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  // All 32 bits go out as given, including the top one that the protocol reserves.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  f.append(payload);
  return f;
}

// A header block of literal fields (no compression state used).
inline std::string H2Literals(const Fields& fields) {
  std::string b;
  auto str = [&b](const std::string& s) {
    // 7-bit prefixed length, no Huffman coding.
    std::size_t n = s.size();
    // Lengths up to 126 fit the prefix. The byte's top bit, which would announce Huffman coding,
    // stays 0.
    if (n < 127) {
      b.push_back(static_cast<char>(n));
    } else {
      // A full prefix means the rest follows in groups of 7 bits, lowest first, with the top bit
      // set on all but the last. For 300 the rest is 173, giving 7F AD 01; for exactly 127 it is
      // 7F 00.
      b.push_back(127);
      n -= 127;
      while (n >= 128) {
        b.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
      }
      b.push_back(static_cast<char>(n));
    }
    b += s;
  };
  for (auto& [n, v] : fields) {
    b.push_back(0);  // literal without indexing, new name
    str(n);
    str(v);
  }
  return b;
}

inline Fields H2GetHead(const std::string& path = "/") {
  return {{":method", "GET"}, {":scheme", "http"}, {":authority", "example.com"}, {":path", path}};
}

// Reads frames from a raw connection until one of `type` arrives (true) or
// the connection ends (false); the frame's payload goes to *payload.
inline bool H2ReadUntil(int fd, uint8_t type, std::string* payload = nullptr, std::chrono::milliseconds timeout =
                                                                                   std::chrono::seconds(5)) {
  // Local to the call: frames that arrived in the same read behind the matching one are lost to a
  // later call.
  std::string buf;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (buf.size() >= 9) {
      // Every frame starts with 9 bytes: length (3), type (1), flags (1) and stream id (4).
      const std::size_t len = (static_cast<uint8_t>(buf[0]) << 16) | (static_cast<uint8_t>(buf[1]) << 8) |
                              static_cast<uint8_t>(buf[2]);
      // The frame is only partly here, so more must be read before it can be judged or skipped.
      if (buf.size() < 9 + len) break;
      if (static_cast<uint8_t>(buf[3]) == type) {
        if (payload) *payload = buf.substr(9, len);
        return true;
      }
      buf.erase(0, 9 + len);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// The error code of a GOAWAY payload.
inline uint32_t H2GoawayCode(const std::string& payload) {
  // The payload is the last stream id (4 bytes), the code (4 bytes), then optional debug data. 00
  // 00 00 01 00 00 00 02 yields 2; a payload too short to hold a code yields all ones.
  if (payload.size() < 8) return ~0u;
  uint32_t code = 0;
  for (int i = 4; i < 8; ++i) code = code << 8 | static_cast<uint8_t>(payload[i]);
  return code;
}

}  // namespace ferni::lib::http::testing
