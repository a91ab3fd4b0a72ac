// An HTTP request as handlers see it, whatever the protocol it came over
// (HTTP/1.x, HTTP/2, HTTP/3), and as clients build it for a transport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/http/body.h"
#include "lib/http/header.h"
#include "lib/http/url.h"

namespace ferni::lib::tls {
struct ConnectionState;
}

namespace ferni::lib::http {

// Makes a request's context on first use (the server avoids the cost, and
// the watch for a vanished client, for requests nobody asks about).
class RequestCtxSource {
 public:
  virtual ~RequestCtxSource() = default;
  virtual async::Ctx MakeRequestCtx() = 0;
};

// State that the layer above the server attaches to a request. Copies of
// the request share it; the server never reads it.
class RequestExtension {
 public:
  virtual ~RequestExtension() = default;
};

class Request {
 public:
  Request() = default;
  // A copy shares the body and has the same context (made now if needed).
  Request(const Request& other);
  Request& operator=(const Request& other);
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;

  std::string method = "GET";
  URL url;
  // The request target exactly as it stood in the request line (server side).
  std::string request_uri;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // From the Host header or the ":authority" pseudo-header (or the absolute
  // request target's authority).
  std::string host;
  // -1: unknown (chunked, or read until the connection ends).
  int64_t content_length = 0;
  // Transfer codings, outermost last; empty for identity.
  std::vector<std::string> transfer_encoding;
  // The connection ends after this exchange.
  bool close = false;
  std::string remote_addr;  // "ip:port" of the peer
  std::string local_addr;   // the address the connection arrived on
  // Negotiated TLS parameters; null on a plain connection.
  std::shared_ptr<const tls::ConnectionState> tls;
  // Trailer fields: complete once the body has been read to its end.
  Header trailer;
  BodyPtr body = NoBody();
  // Not owned: whoever attaches it keeps it alive while the request lives.
  RequestExtension* extension = nullptr;

  // The request's context: ends when the client goes away, the connection
  // closes or the handler returns.
  const async::Ctx& Context() const;
  void SetContext(async::Ctx ctx);
  // The server's lazy context source (cleared by SetContext).
  void SetCtxSource(RequestCtxSource* source);

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  bool IsH1() const { return proto_major == 1; }
  // Whether the request expects "100 Continue" before sending its body.
  bool ExpectsContinue() const;
  // The Host to use: host, else the URL's host.
  std::string_view EffectiveHost() const { return host.empty() ? std::string_view(url.host) : std::string_view(host); }

 private:
  mutable async::Ctx ctx_;
  mutable RequestCtxSource* ctx_source_ = nullptr;
};

// Builds a client request with a parsed URL ("GET", "http://x/y").
Result<Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body = nullptr);

// Whether a method is safe from side effects by definition (GET, HEAD,
// OPTIONS, TRACE).
bool IsSafeMethod(std::string_view method);

}  // namespace ferni::lib::http
