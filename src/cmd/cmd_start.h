// The parts of start that tests reach: the child's arguments and the
// pingback handshake.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::cmd {

struct StartFlags {
  std::string config;
  std::string adapter;
  std::string pidfile;
  bool watch = false;
  std::vector<std::string> envfiles;
};

// The child's command line: the program, "run", "--pingback" and the
// address, then the flags that are set, in a fixed order.
std::vector<std::string> childArgs(const std::string& program, const std::string& pingback_address,
                                   const StartFlags& flags);

struct PingbackListener {
  int fd;               // a listening socket
  std::string address;  // "127.0.0.1:port" or "[::1]:port"
};
// A listener on a free loopback port, IPv4 else IPv6.
lib::Result<PingbackListener> listenTCPForPingback();

// Reads up to 32 bytes (or until the peer closes) and compares them with
// expected: "wrong confirmation: %x" when they differ. Closes conn.
lib::Error handlePingbackConn(int conn, std::string_view expected);

}  // namespace ferni::cmd
