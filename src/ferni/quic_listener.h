// QUIC listeners shared across reloads: one QUIC endpoint per UDP address
// in the listener pool. Successive configurations' HTTP/3 servers take
// turns on it: the endpoint answers new handshakes with the server that is
// active, and moves on to the next one when the active server closes its
// listener, while each connection stays with the server that accepted it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ferni/network_address.h"
#include "lib/http/h3/h3_server.h"

namespace ferni {

// What each caller of ListenQUIC gets.
class QuicListener {
 public:
  QuicListener(std::shared_ptr<lib::http::h3::QuicEndpoint> ep, const lib::http::h3::H3Server* server,
               std::string key)
      : ep_(std::move(ep)), server_(server), key_(std::move(key)) {}
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // The first call withdraws this caller's server (no new connections come
  // to it; the next server becomes active); the second releases this
  // caller's share of the endpoint, which closes with its last share.
  // Later calls do nothing.
  void Close();
  int Port() const { return ep_->Port(); }
  const std::shared_ptr<lib::http::h3::QuicEndpoint>& Endpoint() const { return ep_; }

 private:
  std::shared_ptr<lib::http::h3::QuicEndpoint> ep_;
  const lib::http::h3::H3Server* server_;
  std::string key_;
  std::atomic<int> closed_{0};
};

// The pool key: "quic", the network, "/", host and port ("quicudp/:443").
std::string QuicListenerKey(const NetworkAddress& na, unsigned portOffset);

// Opens (or shares) the QUIC endpoint of the address's UDP socket and
// attaches server to it. The address's network must be a datagram one. The
// first caller's 0-RTT choice holds for the endpoint (absent: allowed).
Result<std::shared_ptr<QuicListener>> ListenQUIC(const NetworkAddress& na, const lib::async::Ctx& ctx,
                                                 unsigned portOffset, const ListenConfig& config,
                                                 std::shared_ptr<lib::http::h3::H3Server> server,
                                                 std::optional<bool> allow_0rtt);

}  // namespace ferni
