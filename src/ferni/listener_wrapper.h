// Modules that wrap the stream listeners ("ferni.listeners.*") and the
// packet sockets ("ferni.packetconns.*") of servers.
#pragma once

#include <memory>

#include "lib/net/listener.h"

namespace ferni {

class ListenerWrapper {
 public:
  virtual ~ListenerWrapper() = default;
  virtual std::shared_ptr<lib::net::Listener> WrapListener(std::shared_ptr<lib::net::Listener> l) = 0;
};

class PacketConnWrapper {
 public:
  virtual ~PacketConnWrapper() = default;
  virtual std::shared_ptr<lib::net::PacketConn> WrapPacketConn(std::shared_ptr<lib::net::PacketConn> pc) = 0;
};

}  // namespace ferni
