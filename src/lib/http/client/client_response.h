// A response as the client transport hands it back: the head at once, the
// body streaming behind it, trailers once the body has been read to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/header.h"
#include "lib/net/conn.h"

namespace ferni::lib::tls {
struct ConnectionState;
}

namespace ferni::lib::http {

class Request;

class Response {
 public:
  int status_code = 0;
  std::string status;  // "200 OK": the code, a space and the reason phrase as received
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Never null. Reading it to its end (ErrEOF()) or closing it ends the
  // exchange and lets the connection serve another request; destroying it
  // without either counts as closing it.
  BodyPtr body = NoBody();
  // -1 when unknown (chunked, or until the connection ends); 0 for bodiless
  // responses (HEAD, 1xx, 204, 304).
  int64_t content_length = -1;
  // Transfer codings the body arrived with (outermost last); already decoded.
  std::vector<std::string> transfer_encoding;
  // The connection ends after this exchange.
  bool close = false;
  // The body was decompressed on the way (Content-Encoding and
  // Content-Length were removed from the header).
  bool uncompressed = false;
  // The connection's TLS state; null on a plain connection.
  std::shared_ptr<const tls::ConnectionState> tls;
  // The request this answers (the caller's, or the last one a client sent
  // after following redirects, then kept alive by owned_request).
  Request* request = nullptr;
  std::shared_ptr<Request> owned_request;
  // A 101 (Switching Protocols) answer: the connection, with any bytes that
  // arrived after the head ahead of the rest. Both directions are the
  // caller's from now on; the body is empty.
  net::ConnPtr upgraded;

  // Trailer fields: complete once the body has been read to its end. Shared
  // with the body that fills them, so either may outlive the other.
  Header& Trailer() {
    if (!trailer_) trailer_ = std::make_shared<Header>();
    return *trailer_;
  }
  const std::shared_ptr<Header>& TrailerPtr() {
    Trailer();
    return trailer_;
  }
  bool HasTrailer() const { return trailer_ && !trailer_->Empty(); }

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

 private:
  std::shared_ptr<Header> trailer_;
};

using ResponsePtr = std::unique_ptr<Response>;

// Reads a response body to its end, failing once more than `limit` bytes
// came (limit < 0: no limit), and closes it either way.
async::Task<Result<std::string>> ReadBodyLimited(Response& resp, int64_t limit);

// A response body that arrived whole with its head: the client holds its
// bytes, and a caller may take them at once instead of reading.
class HeldBody final : public StringBody {
 public:
  explicit HeldBody(std::string_view bytes) : StringBody(std::string(bytes)) {}
};

}  // namespace ferni::lib::http
