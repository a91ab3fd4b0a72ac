// What the proxy does with an upstream's answer besides copying it: relays
// informational (1xx) responses as they arrive, and hands chosen final
// responses to handle_response routes, which reach the held response through
// the record below (copy_response, copy_response_headers).
#pragma once

#include <memory>

#include "lib/async/ctx.h"
#include "lib/http/client/client_response.h"
#include "lib/http/client/transport.h"
#include "lib/http/response_writer.h"
#include "lib/log/logger.h"

namespace ferni::fernihttp::reverseproxy {

struct DialInfo;

class Handler;

// The held upstream response while a handle_response route runs.
struct handleResponseContext {
  Handler* handler = nullptr;
  lib::http::Response* response = nullptr;
  // When the round trip began (for the durations written at finalisation).
  lib::async::Clock::time_point start;
  lib::log::Logger logger;
  // Set by copy_response once the response went to finalisation: the body
  // is then the finalisation's to close, not the proxy's.
  bool isFinalized = false;
};

// "reverse_proxy_handle_response_context", in the client request's context.
extern const lib::async::Key<handleResponseContext*> kHandleResponseCtxKey;

// The record of the request's handle_response route, or nullptr.
handleResponseContext* handleResponseContextOf(const lib::http::Request& r);

// Passes the upstream's informational responses to the client while the
// round trip runs; after finish() it passes nothing more.
class informationalRelay {
 public:
  explicit informationalRelay(lib::http::ResponseWriter& w);
  ~informationalRelay() { finish(); }
  informationalRelay(const informationalRelay&) = delete;
  informationalRelay& operator=(const informationalRelay&) = delete;

  // ctx with the relay as the round trip's informational hook, and the
  // upstream it dials (in the same link).
  lib::async::Ctx attach(const lib::async::Ctx& ctx, const DialInfo* dial) const;
  void finish() { state_->finished = true; }

 private:
  // The hook's options and what it writes to, in one piece: the hook points
  // into it, and the context the transport holds keeps it alive.
  struct State : lib::http::ClientRequestOptions {
    lib::http::ResponseWriter* w = nullptr;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ferni::fernihttp::reverseproxy
