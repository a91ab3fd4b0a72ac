// The server's handler: its per-connection entry, called once per request.
#pragma once

#include <optional>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::lib::http {

class SteppedHandler;

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the response to w; a failure is answered by writing an error
  // response. Exceptions are not part of this contract: the server contains
  // any that escape (it logs them and ends the connection or stream, and
  // keeps serving others).
  virtual async::Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // The same handler in steps, when it offers them.
  virtual SteppedHandler* Stepped() { return nullptr; }
};

// A handler whose work around its main part is plain code, served in steps
// so that the server awaits the main part itself and the handler needs no
// coroutine of its own. ServeHTTP is the three steps in order.
class SteppedHandler {
 public:
  virtual ~SteppedHandler() = default;
  // Readies the request and returns its main part; what Finish needs is
  // kept with the request until Finish or Abandon.
  virtual async::Task<Error> Begin(ResponseWriter& w, Request& r) = 0;
  // After the main part ended with err: a task when more has to be awaited
  // (an error's answer, a flush), nothing when all is done.
  virtual std::optional<async::Task<void>> Finish(Request& r, Error err) = 0;
  // Instead of Finish, when the main part threw.
  virtual void Abandon(Request& r) noexcept = 0;
};

}  // namespace ferni::lib::http
