// "ferni.listeners.http_redirect": on a port that serves HTTPS, answers a
// client that speaks plain HTTP with a permanent redirect to the same host
// and target over HTTPS, instead of letting the TLS handshake fail on it.
// Placed before the TLS listener, it sees the raw bytes of each connection;
// anything that does not open like an HTTP request passes untouched.
#pragma once

#include <cstdint>
#include <memory>

#include "ferni/listener_wrapper.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"

namespace ferni::fernihttp {

class HTTPRedirectListenerWrapper final : public Module,
                                          public ListenerWrapper,
                                          public ferniconfig::voviridod::Unmarshaler {
 public:
  // How many bytes of a plain HTTP request are read at most; 0 means 1 MiB.
  int64_t max_header_bytes = 0;

  ModuleInfo FerniModule() const override;
  std::shared_ptr<lib::net::Listener> WrapListener(std::shared_ptr<lib::net::Listener> l) override;
  //   http_redirect
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(HTTPRedirectListenerWrapper, (max_header_bytes, "max_header_bytes", omitempty));

}  // namespace ferni::fernihttp
