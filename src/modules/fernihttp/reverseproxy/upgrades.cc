/*
 * Once an upstream agrees to switch protocols, handleUpgradeResponse checks the switch, answers
 * the client and wraps both ends as streamSide objects. Two copyStream tasks then relay bytes, one
 * per direction, and report to a shared upgradeResults; the handler waits on it, closes both
 * sides, and returns after both copiers have ended. Meanwhile the sides sit in the
 * connectionRegistry, which can write close frames to them and close them, at once or after a
 * delay. Closing a side makes its reads and writes fail, which ends the copiers and so the
 * handler.
 */
#include "modules/fernihttp/reverseproxy/upgrades.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "ferni/process_runtime.h"
#include "lib/async/runtime.h"
#include "lib/async/timer.h"
#include "lib/async/with_ctx.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/errors.h"
#include "lib/time/clock.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

// ---- WebSocket helpers ----

void normalizeWebsocketHeaders(lib::http::Header& h) {
  static constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
      {"Sec-Websocket-Accept", "Sec-WebSocket-Accept"},
      {"Sec-Websocket-Extensions", "Sec-WebSocket-Extensions"},
      {"Sec-Websocket-Key", "Sec-WebSocket-Key"},
      {"Sec-Websocket-Protocol", "Sec-WebSocket-Protocol"},
      {"Sec-Websocket-Version", "Sec-WebSocket-Version"},
  };
  // Names are rewritten in place and matched exactly, case included, so a field in some other
  // spelling passes through unchanged. Values and field order stay as they were.
  for (lib::http::Header::Field& f : h.MutableFields()) {
    for (const auto& [stored, wanted] : kSpellings) {
      if (f.name == stored) {
        f.name = wanted;
        break;
      }
    }
  }
}

// XOR undoes itself, so the same call masks and unmasks. Feeding the result back in as pos lets a
// payload be handled in pieces: 5 bytes from position 0 return 1, and the next piece starts with
// key[1].
int maskBytes(const std::array<uint8_t, 4>& key, int pos, std::span<char> data) {
  auto* b = reinterpret_cast<unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  // Alignment takes at most 7 bytes, so from 16 bytes on at least one whole word remains; shorter
  // data goes straight to the byte loop at the end.
  if (n >= 16) {
    // Bytes up to a word boundary one at a time, then whole words with the
    // key repeated in the phase reached there.
    while ((reinterpret_cast<uintptr_t>(b + i) % sizeof(uint64_t)) != 0) {
      b[i] ^= key[(static_cast<size_t>(pos) + i) & 3];
      ++i;
    }
    uint8_t kb[sizeof(uint64_t)];
    // The repeated key must start at the phase the alignment loop reached: with pos 0 and i 3 the
    // word holds key[3], key[0], key[1], key[2] and so on. Key and data are both loaded with
    // memcpy, so the machine's byte order does not matter.
    for (size_t j = 0; j < sizeof kb; ++j) kb[j] = key[(static_cast<size_t>(pos) + i + j) & 3];
    uint64_t kw;
    std::memcpy(&kw, kb, sizeof kw);
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
      uint64_t v;
      std::memcpy(&v, b + i, sizeof v);
      v ^= kw;
      std::memcpy(b + i, &v, sizeof v);
    }
  }
  // Handles the last 0 to 7 bytes after the word loop, or all of a short input.
  for (; i < n; ++i) b[i] ^= key[(static_cast<size_t>(pos) + i) & 3];
  return static_cast<int>((static_cast<size_t>(pos) + n) & 3);
}

uint32_t newMaskKey() {
  std::array<uint8_t, 4> b{};
  if (lib::CryptoRandFill(b)) {
    // The system generator failing is not expected; a fast random key still
    // frames correctly.
    const uint64_t r = lib::FastRandUint64();
    // Folds the upper half into the lower so that all 64 random bits affect the key.
    return static_cast<uint32_t>(r ^ (r >> 32));
  }
  // The first byte becomes the least significant one, the order in which closeControlFrame takes
  // the key apart again.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

std::string closeControlFrame(bool mask, uint32_t key) {
  // FIN + close, then the status 1001 (going away) with no reason.
  std::string frame("\x88\x02\x03\xE9", 4);
  if (!mask) return frame;
  // For key 0x04030201 the key bytes are 01 02 03 04, and the status bytes 03 E9 become 02 EB,
  // giving the frame 88 82 01 02 03 04 02 EB.
  const std::array<uint8_t, 4> k = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8),
                                    static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 24)};
  // The status bytes are copied out before the frame is cut back to its two header bytes, because
  // the key has to stand between header and payload.
  std::string payload = frame.substr(2);
  maskBytes(k, 0, payload);
  // The mask bit 0x80 plus the payload length 2; the key is not counted in the length.
  frame[1] = static_cast<char>(0x82);
  frame.resize(2);
  frame.append(reinterpret_cast<const char*>(k.data()), k.size());
  frame += payload;
  return frame;
}

lib::async::Task<lib::Error> writeCloseControl(streamSide& side, bool mask) {
  // The frame is a local of this coroutine, so its bytes stay valid while the write is suspended.
  // The side is held by reference and must be kept alive by the caller.
  const std::string frame = closeControlFrame(mask, mask ? newMaskKey() : 0);
  co_return co_await side.Write(frame);
}

// ---- sides ----

namespace {
const lib::Error& errClosedSide() {
  static const lib::Error e = lib::Error::Lasting("use of closed network connection");
  return e;
}
}  // namespace

lib::async::Task<lib::Result<std::size_t>> streamSide::Read(std::span<char> buf) {
  // Reads take no lock, so a read waiting for data does not hold up a write on the same side.
  if (closed_) co_return errClosedSide();
  co_return co_await read(buf);
}

lib::async::Task<lib::Error> streamSide::Write(std::span<const char> data) {
  lib::async::LockGuard guard = co_await writeMu_.Lock();
  // Checked after the lock is obtained, because the side may be closed while this write waits for
  // its turn.
  if (closed_) co_return errClosedSide();
  co_return co_await write(data);
}

void streamSide::Close() {
  if (closed_) return;
  // Set before close() runs, so a nested or repeated Close() returns at once. The flag is a plain
  // bool, which is why callers on other threads must post to Executor() instead of calling
  // directly.
  closed_ = true;
  close();
}

lib::async::Task<lib::Error> connSide::CloseWrite() {
  if (closed()) co_return errClosedSide();
  co_return co_await conn_->CloseWrite();
}

lib::async::Task<lib::Result<std::size_t>> connSide::read(std::span<char> buf) {
  co_return co_await conn_->ReadSome(buf);
}

lib::async::Task<lib::Error> connSide::write(std::span<const char> data) { co_return co_await conn_->Write(data); }

// The response writer is kept as a bare pointer, so the response must outlive this object's
// pending operations; the handler ensures this by waiting for both copiers before it returns.
h2ReadWriteCloser::h2ReadWriteCloser(lib::http::BodyPtr body, lib::http::ResponseWriter& w,
                                     boost::asio::any_io_executor ex)
    : body_(std::move(body)), w_(&w), ex_(std::move(ex)) {
  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  closeCtx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// copyStream asks CanCloseWrite() first and so does not reach this error.
lib::async::Task<lib::Error> h2ReadWriteCloser::CloseWrite() { co_return lib::Error("not supported"); }

lib::async::Task<lib::Result<std::size_t>> h2ReadWriteCloser::read(std::span<char> buf) {
  // A wait cut short by close() surfaces as a system_error and is turned into the error a closed
  // side gives, so callers see one kind of failure for both cases.
  try {
    co_return co_await lib::async::WithCtx(closeCtx_, body_->Read(buf));
  } catch (const boost::system::system_error&) {
  }
  co_return errClosedSide();
}

lib::async::Task<lib::Error> h2ReadWriteCloser::write(std::span<const char> data) {
  try {
    // The writer and data are passed as parameters, which are stored in the coroutine's own frame,
    // rather than as captures, which would live in the closure object. Flushing belongs to the
    // write: without it small messages could sit in a buffer while the peer waits for them.
    co_return co_await lib::async::WithCtx(closeCtx_, [](lib::http::ResponseWriter* w,
                                                         std::span<const char> d) -> lib::async::Task<lib::Error> {
      if (lib::Error err = co_await w->Write(d)) co_return err;
      co_return co_await lib::http::ResponseController(*w).Flush();
    }(w_, data));
  } catch (const boost::system::system_error&) {
  }
  co_return errClosedSide();
}

void h2ReadWriteCloser::close() {
  // Cancelling releases a read or write still waiting on the client; closing the body then ends
  // the source of further reads.
  cancel_();
  body_->Close();
}

// ---- copying ----

void upgradeResults::push(lib::Error err) {
  // Results are kept in order of arrival, so index 0 belongs to whichever copier finished first,
  // not to a fixed direction. The slot is filled before its event is set, so a woken waiter finds
  // the result there; a third push is dropped.
  std::lock_guard lock(mu_);
  if (count_ >= 2) return;
  results_[count_] = std::move(err);
  got_[count_].Set();
  if (++count_ == 2) all_.Set();
}

lib::async::Task<std::optional<lib::Error>> upgradeResults::wait(int i, lib::async::Ctx ctx) {
  // An error here means ctx ended before the result came, which nullopt keeps distinct from an
  // empty error, the report of a clean end.
  const lib::Error ended = co_await got_[i].Wait(ctx);
  if (ended) co_return std::nullopt;
  std::lock_guard lock(mu_);
  co_return results_[i];
}

// The shared pointers keep both sides and the results alive while the copier runs. A normal end
// and a system_error both lead to one push, which the handler relies on when it waits for two. The
// copier closes neither side itself.
lib::async::Task<void> copyStream(std::shared_ptr<streamSide> from, std::shared_ptr<streamSide> to,
                                  size_t bufferSize, std::shared_ptr<upgradeResults> results) {
  lib::Error result;
  try {
    std::vector<char> buf(bufferSize);
    while (true) {
      lib::Result<std::size_t> n = co_await from->Read(buf);
      if (!n) {
        if (!lib::Is(n.error(), lib::ErrEOF())) {
          result = n.error();
        } else if (to->CanCloseWrite()) {
          // A successful half-close reports an empty error, which tells the handler to let the
          // opposite direction go on.
          result = co_await to->CloseWrite();
        } else {
          // Without a half-close the far end could not learn that the stream is over, so a
          // non-empty error is reported, which makes the handler close both sides.
          result = lib::Error("hijacked connection copy complete");
        }
        break;
      }
      if (lib::Error err = co_await to->Write(std::span<const char>(buf.data(), *n))) {
        result = std::move(err);
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    result = lib::ErrCanceled();
  }
  results->push(std::move(result));
}

// ---- the registry ----

// One pass of closing: every goodbye is written first, and only then is
// any connection closed, since closing one side of an upgrade ends its
// handling, which closes the other side too, goodbye or not.
struct connectionRegistry::closeBatch {
  // Guards the two counters and the first error. The entries need no lock: they are filled before
  // any goodbye starts and are not changed afterwards.
  std::mutex mu;
  // The condition variable serves the blocking caller and the event below serves the awaiting one;
  // both are signalled by the last close.
  std::condition_variable cv;
  std::vector<openConnection> entries;
  size_t goodbyesLeft = 0;
  size_t closesLeft = 0;
  lib::Error first;
  lib::async::Event done;

  // Whichever goodbye finishes last starts the closes. With 4 entries, three calls return at the
  // counter and the fourth posts 4 closes. Failures still count down, and the first error is kept.
  static void goodbyeDone(const std::shared_ptr<closeBatch>& self, lib::Error err) {
    {
      std::lock_guard lock(self->mu);
      if (!self->first && err) self->first = std::move(err);
      if (--self->goodbyesLeft != 0) return;
    }
    for (const openConnection& e : self->entries) {
      // Close() has to run on the connection's own loop. Capturing self keeps the batch alive
      // until the last posted close has run.
      boost::asio::post(e.conn->Executor(), [self, conn = e.conn] {
        conn->Close();
        self->closed();
      });
    }
  }
  void closed() {
    std::lock_guard lock(mu);
    if (--closesLeft == 0) {
      cv.notify_all();
      done.Set();
    }
  }
};

std::function<void()> connectionRegistry::registerConnection(std::shared_ptr<streamSide> conn,
                                                             GracefulClose gracefulClose) {
  // Taken before conn is moved into the map; the address serves as the map key and is not
  // dereferenced.
  const streamSide* key = conn.get();
  {
    std::lock_guard lock(mu_);
    connections_[key] = openConnection{std::move(conn), std::move(gracefulClose)};
  }
  // The weak pointer lets the remover outlive the registry without extending its life. Erasing an
  // entry that is already gone changes nothing, so a repeated call does no harm to the map.
  return [weak = weak_from_this(), key] {
    std::shared_ptr<connectionRegistry> self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    self->connections_.erase(key);
    // With the last connection gone a delayed close has nothing left to do, so its sleep is
    // cancelled. If the timer has already fired, the closing is under way and just the bookkeeping
    // is dropped.
    if (self->connections_.empty() && self->closeTimer_) {
      if (!self->closeTimer_->fired.load()) {
        self->logger_.Debug("stopped streaming connections close timer - all connections are already closed");
      }
      self->closeTimer_->cancel();
      self->closeTimer_.reset();
    }
  };
}

lib::async::Task<void> connectionRegistry::goodbye(GracefulClose gracefulClose, std::shared_ptr<streamSide> conn,
                                                   std::shared_ptr<closeBatch> batch) {
  lib::Error err;
  // A side without a goodbye, or one already closed, skips the write but still reaches
  // goodbyeDone; otherwise the batch would never get to its closes.
  if (gracefulClose && !conn->closed()) {
    auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Background(), kGoodbyeTimeout);
    try {
      // The write may have to queue behind a copier's stalled write on the same side, so the
      // timeout covers that wait as well.
      err = co_await lib::async::WithCtx(ctx, gracefulClose());
    } catch (const boost::system::system_error&) {
      err = lib::Error("writing close frame: i/o timeout");
    }
    cancel();
  }
  closeBatch::goodbyeDone(batch, std::move(err));
}

std::shared_ptr<connectionRegistry::closeBatch> connectionRegistry::startClosing() {
  auto batch = std::make_shared<closeBatch>();
  {
    // Works on a snapshot, so removers can take the lock while goodbyes are being written. The
    // copied shared pointers keep the sides alive, and connections entered later are not part of
    // this batch.
    std::lock_guard lock(mu_);
    batch->entries.reserve(connections_.size());
    for (const auto& [key, e] : connections_) batch->entries.push_back(e);
  }
  // An empty batch has no goodbye to count down, so waiting on it would not end; nullptr tells
  // callers to skip the wait.
  if (batch->entries.empty()) return nullptr;
  // Both counters are set before the first spawn, since a goodbye on another loop may finish while
  // the rest are still being started.
  batch->goodbyesLeft = batch->closesLeft = batch->entries.size();
  // Each goodbye is written on its connection's own loop, all at once.
  for (const openConnection& e : batch->entries) {
    boost::asio::co_spawn(e.conn->Executor(), goodbye(e.gracefulClose, e.conn, batch), boost::asio::detached);
  }
  return batch;
}

lib::Error connectionRegistry::closeConnections() {
  std::shared_ptr<closeBatch> batch = startClosing();
  if (!batch) return {};
  // A loop thread must not block: the goodbyes may need this very loop.
  if (lib::async::Loop::Current() != nullptr) return {};
  std::unique_lock lock(batch->mu);
  // With a one second goodbye limit this waits at most 3 seconds. If that runs out, the error
  // known so far is returned and the batch carries on in the background.
  batch->cv.wait_for(lock, kGoodbyeTimeout * 3, [&] { return batch->closesLeft == 0; });
  return batch->first;
}

lib::async::Task<lib::Error> connectionRegistry::closeConnectionsAsync() {
  std::shared_ptr<closeBatch> batch = startClosing();
  if (!batch) co_return lib::Error{};
  co_await batch->done.Wait();
  std::lock_guard lock(batch->mu);
  co_return batch->first;
}

lib::async::Task<void> connectionRegistry::closeAfter(std::shared_ptr<connectionRegistry> self,
                                                      std::shared_ptr<closeTimer> timer, lib::async::Ctx ctx,
                                                      lib::Duration delay) {
  // Sleep gives an error when ctx is cancelled, either because the last connection left or because
  // a newer cleanup replaced this timer.
  const lib::Error stopped = co_await lib::async::Sleep(ctx, delay.ToChrono());
  if (stopped) co_return;
  // Set before closing starts, so that the remover of the last connection does not log the timer
  // as stopped early.
  timer->fired = true;
  self->logger_.Debug("closing streaming connections after delay", lib::log::Duration("delay", delay));
  if (lib::Error err = co_await self->closeConnectionsAsync()) {
    self->logger_.Error("failed to closed connections after delay", lib::log::Err(err),
                        lib::log::Duration("delay", delay));
  }
}

lib::Error connectionRegistry::cleanupConnections(lib::Duration delay) {
  // Must come before the lock is taken, since closeConnections() locks the same mutex.
  if (delay.Nanoseconds() <= 0) return closeConnections();
  std::lock_guard lock(mu_);
  if (connections_.empty()) return {};
  // A later call replaces the earlier timer: after a delay of 10 seconds and then one of 30, just
  // the 30 second one runs, counted from the second call.
  if (closeTimer_) closeTimer_->cancel();
  auto timer = std::make_shared<closeTimer>();
  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  timer->cancel = std::move(cancel);
  closeTimer_ = timer;
  ProcessRuntime().Spawn(closeAfter(shared_from_this(), timer, ctx, delay));
  return {};
}

size_t connectionRegistry::size() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

bool connectionRegistry::closeTimerPending() {
  std::lock_guard lock(mu_);
  // Stays true after the timer has fired, until the last connection has been removed.
  return closeTimer_ != nullptr;
}

// ---- the handler's side ----

namespace {

constexpr std::string_view kExtendedConnectBodyVar = "extended_connect_websocket_body";

// The body of an extended CONNECT request, parked in a request variable
// while the request travels upstream as an HTTP/1.1 upgrade.
class extendedConnectBody final : public PlaceholderObject {
 public:
  explicit extendedConnectBody(lib::http::BodyPtr b) : body(std::move(b)) {}
  void AppendText(std::string& out) const override { out += "{}"; }
  lib::http::BodyPtr body;
};

lib::http::BodyPtr extendedConnectBodyOf(const lib::http::Request& r) {
  const PlaceholderValue* v = GetVar(r, kExtendedConnectBodyVar);
  // A missing variable, one of another kind and one holding a different object all give nullptr,
  // which makes the handler treat the client as an ordinary HTTP/1.1 style upgrade.
  if (v == nullptr || v->kind() != PlaceholderValue::Kind::kObject) return nullptr;
  const auto* b = dynamic_cast<const extendedConnectBody*>(&v->object());
  return b ? b->body : nullptr;
}

bool printableASCII(std::string_view s) {
  // An empty string passes. Bytes from 0x80 up fail whether char is signed or not: as negative
  // values they are below 0x20, as positive ones above 0x7e.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Runs fn on the way out unless dismissed.
class onExit {
 public:
  explicit onExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Also runs when a coroutine leaves through co_return. Callbacks that capture locals by
  // reference need those locals declared before the guard, so that they are destroyed after it.
  ~onExit() {
    if (fn_) fn_();
  }
  void dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace

bool isExtendedConnectWebsocket(const lib::http::Request& r) {
  return (r.proto_major == 2 || r.proto_major == 3) && r.method == "CONNECT" &&
         r.header.Get(":protocol") == "websocket";
}

lib::Error rewriteExtendedConnect(lib::http::Request& r) {
  // The key is drawn before anything is changed, so a failure leaves the request as it was.
  lib::Result<std::string> key = lib::CryptoRandBytes(16);
  if (!key) return key.error();
  // The original must be saved while method, headers and body are still those the client sent.
  if (RequestState* st = StateOf(r)) st->SaveOriginal(r);
  r.header.Del(":protocol");
  SetVar(r, kExtendedConnectBodyVar,
         PlaceholderValue(std::shared_ptr<const PlaceholderObject>(std::make_shared<extendedConnectBody>(r.body))));
  // The real body is the client's half of the WebSocket stream, so it must not be sent as the body
  // of the upgrade request; handleUpgradeResponse puts it back once the upstream has agreed.
  r.body = lib::http::NoBody();
  r.content_length = 0;
  r.method = "GET";
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Sec-WebSocket-Key", lib::kBase64Std.Encode(*key));
  return {};
}

lib::async::Task<void> Handler::handleUpgradeResponse(const lib::log::Logger& rtLogger, lib::http::ResponseWriter& w,
                                                      lib::http::Request& req, lib::http::Response& res) {
  std::shared_ptr<streamSide> backend;
  // Wrapped before any check, so that the guard below closes the upstream connection if the switch
  // is refused.
  if (res.upgraded) backend = std::make_shared<connSide>(std::move(res.upgraded));
  std::shared_ptr<streamSide> client;
  // Until copying starts, every way out closes what was obtained.
  onExit early([&] {
    if (backend) backend->Close();
    if (client) client->Close();
  });

  const std::string reqUp = upgradeType(req.header);
  const std::string resUp = upgradeType(res.header);
  if (!printableASCII(resUp)) {
    rtLogger.Debug("backend tried to switch to invalid protocol", lib::log::String("backend_upgrade", resUp));
    co_return;
  }
  if (!lib::EqualFold(reqUp, resUp)) {
    rtLogger.Debug("backend tried to switch to unexpected protocol via Upgrade header",
                   lib::log::String("backend_upgrade", resUp), lib::log::String("requested_upgrade", reqUp));
    co_return;
  }
  if (!backend) {
    rtLogger.Error("internal error: 101 switching protocols response with non-writable body");
    co_return;
  }

  copyHeader(w.Header(), res.header);
  normalizeWebsocketHeaders(w.Header());

  std::string bufferedOut, bufferedIn;
  if (lib::http::BodyPtr body = extendedConnectBodyOf(req)) {
    req.body = body;
    // An extended CONNECT is accepted with status 200 instead of 101, and these fields belong to
    // the HTTP/1.1 handshake the client did not take part in.
    w.Header().Del("Upgrade");
    w.Header().Del("Connection");
    w.Header().Del("Sec-WebSocket-Accept");
    (void)co_await w.WriteHeader(200);
    rtLogger.Debug("upgrading connection", lib::log::Int("http_version", 2));
    // The client needs to see the 200 before it starts talking, so the header is pushed out
    // without waiting for the first upstream bytes.
    if (lib::Error err = co_await lib::http::ResponseController(w).Flush()) {
      logger.Error("failed to flush http2 websocket response", lib::log::Err(err));
      co_return;
    }
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    client = std::make_shared<h2ReadWriteCloser>(body, w, ex);
  } else {
    (void)co_await w.WriteHeader(res.status_code);
    rtLogger.Debug("upgrading connection", lib::log::Int("http_version", req.proto_major));
    lib::Result<lib::http::Hijacked> hijacked = co_await lib::http::ResponseController(w).Hijack();
    if (!hijacked) {
      if (lib::Is(hijacked.error(), lib::http::ErrNotSupported())) {
        logger.Error("can't switch protocols using non-Hijacker ResponseWriter",
                     lib::log::String("type", lib::DemangledTypeName(typeid(w))));
      } else {
        logger.Error("hijack failed on protocol switch", lib::log::Err(hijacked.error()));
      }
      co_return;
    }
    client = std::make_shared<connSide>(std::move(hijacked->conn));
    // Taking over the connection may leave bytes in its buffers: output not yet sent, and input
    // that was read ahead. Both are forwarded below, before copying starts.
    bufferedOut = std::move(hijacked->buffered_out);
    bufferedIn = std::move(hijacked->buffered_in);
  }

  // The watcher: the end of the request closes the upstream connection.
  lib::async::AfterFuncHandle watcher = lib::async::AfterFunc(req.Context(), [backend] {
    boost::asio::post(backend->Executor(), [backend] { backend->Close(); });
  });

  const auto start = lib::async::Clock::now();
  // From here the finish guard below is responsible for closing both sides.
  early.dismiss();
  std::shared_ptr<connectionRegistry> registry = connections;
  std::function<void()> removeClient, removeBackend;
  std::shared_ptr<upgradeResults> results;
  lib::async::CancelFunc stopTimeout;
  bool timed = false;
  {
    // In this order on the way out: the timer stops, the entries go, the
    // client's side closes, the upstream's closes; then both copiers end.
    onExit finish([&] {
      if (timed) stopTimeout();
      if (removeClient) removeClient();
      if (removeBackend) removeBackend();
      client->Close();
      rtLogger.Debug("connection closed", lib::log::Duration("duration", lib::Duration((lib::async::Clock::now() -
                                                                                          start).count())));
      watcher.Stop();
      backend->Close();
    });

    // Pending output must precede anything the upstream sends, or relayed bytes could overtake the
    // response header.
    if (!bufferedOut.empty()) {
      if (lib::Error err = co_await client->Write(bufferedOut)) {
        rtLogger.Debug("response flush", lib::log::Err(err));
        co_return;
      }
    }
    // Input read ahead comes before what the copier will read, so it goes to the upstream first to
    // keep the stream in order.
    if (!bufferedIn.empty()) {
      if (lib::Error err = co_await backend->Write(bufferedIn)) {
        rtLogger.Debug("backConn write failed", lib::log::Err(err));
        co_return;
      }
    }

    if (registry) {
      // Left empty for protocols other than WebSocket; such connections are then closed without a
      // goodbye.
      connectionRegistry::GracefulClose toClient, toBackend;
      if (isWebsocket(req)) {
        // The proxy is the upstream's WebSocket client, so its frames there
        // are masked.
        toClient = [c = client.get()] { return writeCloseControl(*c, false); };
        // The raw pointer is enough because the registry entry, and later the goodbye task, hold a
        // shared pointer to the same side.
        toBackend = [b = backend.get()] { return writeCloseControl(*b, true); };
      }
      removeClient = registry->registerConnection(client, std::move(toClient));
      removeBackend = registry->registerConnection(backend, std::move(toBackend));
    }

    lib::async::Ctx timeoutCtx;
    // The limit covers the whole exchange and is not renewed by traffic. Without it timeoutCtx
    // stays default and the waits below have no deadline of their own.
    if (StreamTimeout.Nanoseconds() > 0) {
      auto [ctx, cancel] = lib::async::WithTimeout(lib::async::Background(), StreamTimeout.ToChrono());
      timeoutCtx = std::move(ctx);
      stopTimeout = std::move(cancel);
      timed = true;
    }

    // Applies to each copier separately, so with the default an exchange uses 64 KiB of copy
    // buffers.
    const size_t bufferSize = StreamBufferSize > 0 ? static_cast<size_t>(StreamBufferSize) : 32768;
    results = std::make_shared<upgradeResults>();
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    // The copiers are background tasks of the runtime when there is one,
    // so that shutting down ends them.
    auto spawn = [&](std::shared_ptr<streamSide> from, std::shared_ptr<streamSide> to) {
      if (lib::async::Loop* loop = lib::async::Loop::Current()) {
        if (!loop->Spawn(copyStream(std::move(from), std::move(to), bufferSize, results))) {
          // A refused task never runs and so cannot report; pushing in its place keeps the count
          // at two, without which the final wait would hang.
          results->push(lib::ErrCanceled());
        }
        return;
      }
      boost::asio::co_spawn(ex, copyStream(std::move(from), std::move(to), bufferSize, results),
                            boost::asio::detached);
    };
    spawn(client, backend);  // to the upstream
    spawn(backend, client);  // from the upstream

    // An empty first result means one direction ended cleanly, so the loop waits for the other. If
    // the client finishes sending first, the upstream's answer still gets through; an error or a
    // timeout ends both directions at once.
    for (int i = 0; i < 2; ++i) {
      std::optional<lib::Error> got = co_await results->wait(i, timeoutCtx);
      if (!got) {
        if (timeoutCtx.Done()) rtLogger.Debug("stream timed out", lib::log::Time("timeout", lib::Now()));
        break;
      }
      if (*got) {
        rtLogger.Debug("streaming error", lib::log::Err(*got));
        break;
      }
    }
  }
  // Closing both sides ended the copiers that were still running.
  if (results) co_await results->waitAll();
}

}  // namespace ferni::fernihttp::reverseproxy
