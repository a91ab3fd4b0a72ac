// The server's handler: its per-connection entry, called once per request.
#pragma once

#include "lib/async/task.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::lib::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the response to w; a failure is answered by writing an error
  // response. Exceptions are not part of this contract: the server contains
  // any that escape (it logs them and ends the connection or stream, and
  // keeps serving others).
  virtual async::Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace ferni::lib::http
