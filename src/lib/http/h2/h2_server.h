// HTTP/2 on the server: a ProtocolHandler that serves HTTP/2 connections
// (negotiated by ALPN over TLS, or spoken with prior knowledge in the clear)
// with the server's handler, options and connection tracking. Server::New
// registers one under "h2" when protocols.h2 or protocols.h2c is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "lib/http/server.h"

namespace ferni::lib::http {

struct H2Options {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS);
  // handlers still running on streams the client reset count too.
  uint32_t max_concurrent_streams = 250;
  // Request body bytes the client may send ahead of the handler's reads, per
  // stream and per connection (flow-control windows).
  int32_t stream_window = 1 << 20;
  int32_t conn_window = 2 << 20;
  // Abuse limits (token buckets: a burst, refilled per second). Streams that
  // end before their response completes (rapid reset), and frames that cost
  // work but carry no request (PING, SETTINGS, PRIORITY, empty DATA). A
  // client beyond either limit gets GOAWAY with ENHANCE_YOUR_CALM.
  uint32_t reset_burst = 400;
  uint32_t reset_rate = 40;
  uint32_t control_burst = 1000;
  uint32_t control_rate = 100;
  // How long a response may wait on the client with nothing going out. A
  // stream whose own window stays shut that long is reset (CANCEL); a
  // connection none of whose waiting responses moves that long has them
  // reset and gets GOAWAY. The server's write timeout takes its place when
  // set. It also bounds a socket write when neither a write nor an idle
  // timeout is set. Zero: no limit.
  Duration stall_timeout = kSecond * 60;
  // Handlers that may run at once on streams the client gives no window to
  // (each may hold an open file while it waits). Further such streams wait
  // to start until one of those ends or the client opens a window; waiting
  // past the stall limit, they are refused (REFUSED_STREAM).
  uint32_t max_windowless_handlers = 16;
};

std::shared_ptr<ProtocolHandler> NewH2Handler(H2Options options = {});

}  // namespace ferni::lib::http
