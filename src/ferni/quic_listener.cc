/*
 * Shares one QUIC endpoint per key through the listener pool, on top of a UDP socket with a pool
 * entry of its own. ListenQUIC builds the endpoint when the key has none, registers the caller's
 * server on it and returns a handle. Closing that handle detaches the server first and gives back
 * the pool share second.
 */
#include "ferni/quic_listener.h"

#include "ferni/listeners.h"
#include "ferni/process_runtime.h"
#include "lib/base/format.h"
#include "lib/log/field.h"
#include "lib/log/logger.h"

namespace ferni {

namespace {

namespace h3 = lib::http::h3;

// The pool value: the endpoint and the pooled UDP socket under it, which
// closes after the endpoint.
class SharedQuicListener final : public Destructor {
 public:
  SharedQuicListener(std::shared_ptr<h3::QuicEndpoint> ep, Listened packet)
      : ep(std::move(ep)), packet_(std::move(packet)) {}
  // The endpoint works on the socket's raw handle, so it must stop before that handle is given up.
  Error Destruct() override {
    ep->Close();
    return CloseListened(packet_);
  }
  const std::shared_ptr<h3::QuicEndpoint> ep;

 private:
  Listened packet_;
};

}  // namespace

std::string QuicListenerKey(const NetworkAddress& na, unsigned portOffset) {
  return "quic" + na.Network + "/" + na.JoinHostPort(portOffset);
}

QuicListener::~QuicListener() {
  // Two calls finish whatever steps remain; after one explicit Close, the second call here does
  // nothing.
  Close();
  Close();
}

void QuicListener::Close() {
  int expected = 0;
  if (closed_.compare_exchange_strong(expected, 1)) {
    ep_->Detach(server_);
    return;
  }
  // A failed exchange stores the current state in expected. Without this reset, a call at state 2
  // would match 2 and release the share again.
  expected = 1;
  if (closed_.compare_exchange_strong(expected, 2)) (void)ListenerPool().Delete(key_);
}

Result<std::shared_ptr<QuicListener>> ListenQUIC(const NetworkAddress& na, const lib::async::Ctx& ctx,
                                                 unsigned portOffset, const ListenConfig& config,
                                                 std::shared_ptr<h3::H3Server> server,
                                                 std::optional<bool> allow_0rtt) {
  const std::string key = QuicListenerKey(na, portOffset);
  // The lambda runs just for the caller that creates the entry, so config from later callers has
  // no effect.
  UsagePool::Loaded got = ListenerPool().LoadOrNew(key, [&]() -> Result<std::shared_ptr<Destructor>> {
    Result<Listened> listened = na.Listen(ctx, portOffset, config);
    if (!listened.ok()) return listened.error();
    auto* packet = std::get_if<std::shared_ptr<lib::net::PacketConn>>(&*listened);
    if (!packet) {
      (void)CloseListened(*listened);
      return lib::Errorf("network '%s' is not a datagram network", na.Network);
    }
    h3::QuicEndpointOptions options;
    options.allow_0rtt = allow_0rtt.value_or(true);
    // The endpoint reads the platform socket itself, past the pool's wrapper.
    Result<std::shared_ptr<h3::QuicEndpoint>> ep =
        h3::QuicEndpoint::New(ProcessRuntime().LoopAt(0).Executor(), (*packet)->NativeHandle(), options);
    if (!ep.ok()) {
      (void)CloseListened(*listened);
      return ep.error();
    }
    return std::shared_ptr<Destructor>(std::make_shared<SharedQuicListener>(std::move(*ep), std::move(*listened)));
  });
  if (got.err) return got.err;
  auto shared = std::static_pointer_cast<SharedQuicListener>(got.value);
  // Two users pass silently, leaving room for an old and a new configuration to overlap; a third
  // is logged but still served.
  const std::size_t users = server->Serve(shared->ep);
  if (users > 2)
    lib::log::Log().Warn("quic listener tls configs are more than 2",
                         lib::log::Int("number of configs", static_cast<int64_t>(users)));
  return std::make_shared<QuicListener>(shared->ep, server.get(), key);
}

}  // namespace ferni
