// The handler of Ferni's own HTTP surfaces: the HTTP app's chains and the
// admin endpoint's routes. Unlike the server's per-connection handler
// (lib/http/handler.h), it reports a failure as a returned error, which the
// caller turns into its error response.
#pragma once

#include <functional>
#include <utility>

#include "lib/async/task.h"
#include "lib/base/error.h"

namespace ferni::lib::http {
class Request;
class ResponseWriter;
}  // namespace ferni::lib::http

namespace ferni {

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the response to w, or returns an error without writing one.
  virtual lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) = 0;
};

// A function of that shape, as a Handler.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<lib::async::Task<lib::Error>(lib::http::ResponseWriter&, lib::http::Request&)>;
  explicit HandlerFunc(Func fn) : fn_(std::move(fn)) {}
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
    return fn_(w, r);
  }

 private:
  Func fn_;
};

}  // namespace ferni
