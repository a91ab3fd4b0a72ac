// Writing an HTTP/1.1 request head for the client (internal).
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/client/client_conn.h"
#include "lib/http/request.h"

namespace ferni::lib::http::detail {

// How the request's body goes on the wire.
struct H1RequestFraming {
  bool has_body = false;
  bool chunked = false;  // unknown length, or trailers announced
  int64_t content_length = 0;
  bool expect_continue = false;
  bool close = false;  // "Connection: close" sent
};

// Validates req and appends its head (request line, fields, empty line) to
// out. Refuses invalid methods, hosts and header fields before anything is
// written.
Error AppendRequestHead(std::string& out, const Request& req, const ExchangeOptions& opts, bool keep_alive,
                        H1RequestFraming& framing);

}  // namespace ferni::lib::http::detail
