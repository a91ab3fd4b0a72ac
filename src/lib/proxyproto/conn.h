// Accepting connections that may begin with a PROXY header: a connection
// layer that reads the header on first use, on the connection's own loop,
// and a listener that puts it over each accepted connection by policy.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/net/forwarding_conn.h"
#include "lib/net/listener.h"
#include "lib/proxyproto/header.h"

namespace ferni::lib::proxyproto {

// What to do with a PROXY header from a peer.
enum class Policy {
  kUse = 0,  // a header, when present, gives the addresses
  kIgnore,   // a header is read and dropped; the real addresses stay
  kReject,   // a header fails the connection
  kRequire,  // no header fails the connection; with one, as kUse
  kSkip,     // nothing is looked for: the connection passes unwrapped
};
// "USE", "IGNORE", "REJECT", "REQUIRE", "SKIP".
std::string_view PolicyName(Policy p);
// The policy of that name (upper case only); nullopt for any other text.
std::optional<Policy> PolicyByName(std::string_view name);

// How long a header may take when none is given.
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{10};

// The layer. The header is read by the first read; until then the address
// queries give the connection's real addresses. Reads never go past the
// header, so the bytes after it stay with the connection below; bytes
// that turned out not to be a header are handed to the first reads.
class ProxyConn : public net::ForwardingConn {
 public:
  // header_timeout: how long the header may take to arrive; zero or less
  // means no limit. A header that does not arrive in time counts as none.
  ProxyConn(net::ConnPtr below, Policy policy, std::chrono::nanoseconds header_timeout);
  ~ProxyConn() override;
  // A connection that failed before its first read: reads give err, and
  // the connection below is closed.
  static net::ConnPtr Failed(net::ConnPtr below, Error err);

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override;
  // Past the header the bytes pass unchanged.
  Result<std::size_t> TryRead(std::span<char> buf) override {
    return state_ == State::kPassing ? next_->TryRead(buf) : std::size_t{0};
  }
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  int NativeHandle() const override;
  bool InputPending() const override { return Buffered() || next_->InputPending(); }

  // Bytes read from below that the reader has not had yet, or a failure
  // to report: a read gives them at once.
  bool Buffered() const { return held_off_ < held_len_ || state_ == State::kFailed; }
  // The header, once read (and not refused).
  const std::optional<Header>& ProxyHeader() const { return header_; }

 private:
  enum class State : uint8_t { kPending, kHeld, kPassing, kFailed };

  async::Task<Result<std::size_t>> firstReads(std::span<char> buf);
  async::Task<Error> readHeader();
  // The header read proper.
  async::Task<Error> readHeaderBytes();
  Error applyPolicy();
  // The header wait ended with nothing read (the reader may be parked on
  // readiness): decide now.
  void onTimeout();
  void decided();

  Policy policy_;
  // When the header wait ends (counted from the connection's start).
  std::optional<async::Clock::time_point> deadline_;
  std::optional<boost::asio::steady_timer> timer_;
  // Lets a timer handler that is already queued see that the layer is gone.
  std::shared_ptr<ProxyConn*> self_;
  bool reading_ = false;
  State state_ = State::kPending;
  // The bytes read so far begin a header (so running out is an error).
  bool committed_ = false;
  Error err_;
  std::optional<Header> header_;
  std::string remote_, local_;
  // Bytes read from below that were no header (at most the few that tell).
  std::array<char, kV2FixedLength> held_{};
  uint8_t held_len_ = 0, held_off_ = 0;
};

// ProxyConn over a connection with readiness waits, which it keeps (an idle
// connection then parks without a read buffer).
net::ConnPtr NewConn(net::ConnPtr below, Policy policy, std::chrono::nanoseconds header_timeout);

// The peer and local addresses of an accepted connection, with the
// listener's network ("tcp", "unix", ...).
struct ConnAddrs {
  std::string network;
  std::string remote;
  std::string local;
};
using PolicyFunc = std::function<Result<Policy>(const ConnAddrs&)>;

// Accepts through the listener it wraps; WrapConn asks the policy function
// about each connection (on the loop that serves it) and layers it. A
// policy error fails that connection alone.
class Listener final : public net::Listener {
 public:
  Listener(std::shared_ptr<net::Listener> inner, PolicyFunc policy, std::chrono::nanoseconds header_timeout);

  async::Task<Result<net::AcceptedConn>> Accept() override { return inner_->Accept(); }
  const net::SocketAddress& Addr() const override { return inner_->Addr(); }
  Error Close() override { return inner_->Close(); }
  net::ConnPtr WrapConn(net::ConnPtr conn) override;

 private:
  std::shared_ptr<net::Listener> inner_;
  PolicyFunc policy_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace ferni::lib::proxyproto
