// What modules plug into a TLS handshake: matchers that decide whether a
// connection policy applies, and providers of the context a certificate is
// looked up in.
#pragma once

#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/tls/client_hello.h"

namespace ferni::fernitls {

// Modules of the namespace "tls.handshake_match". Called concurrently by
// many handshakes.
class ConnectionMatcher {
 public:
  virtual ~ConnectionMatcher() = default;
  virtual bool Match(const lib::tls::ClientHelloInfo& hello) const = 0;
};

// Modules of the namespace "tls.context".
class HandshakeContext {
 public:
  virtual ~HandshakeContext() = default;
  virtual lib::Result<lib::async::Ctx> GetHandshakeContext(const lib::tls::ClientHelloInfo& hello) const = 0;
};

}  // namespace ferni::fernitls
