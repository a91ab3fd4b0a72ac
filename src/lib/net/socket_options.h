// Options of TCP sockets that servers set: keep-alive probes.
#pragma once

#include "lib/base/error.h"
#include "lib/time/duration.h"

namespace ferni::lib::net {

// TCP keep-alive probes of accepted connections. A zero idle time or interval
// means 15 seconds and a zero count 9 probes; a negative value leaves the
// system's setting.
struct KeepAliveConfig {
  bool enable = false;
  Duration idle;      // before the first probe
  Duration interval;  // between probes
  int count = 0;      // unanswered probes before the connection is dropped
};

// setsockopt of an int; errors read "setsockopt: <reason>".
Error SetIntOption(int fd, int level, int name, int value);

// Turns keep-alive on for fd with ka's timings (enable is not looked at).
Error ApplyKeepAlive(int fd, const KeepAliveConfig& ka);

}  // namespace ferni::lib::net
