// Handlers answer requests; the server calls one per request.
#pragma once

#include <functional>
#include <utility>

#include "lib/async/task.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::lib::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the response to w. A handler that throws ends its connection (or
  // stream); the server logs the exception and keeps running.
  virtual async::Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A handler made of a function.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<async::Task<void>(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Func fn) : fn_(std::move(fn)) {}
  async::Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  Func fn_;
};

}  // namespace ferni::lib::http
