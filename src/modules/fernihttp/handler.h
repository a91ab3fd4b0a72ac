// The handler interfaces of the HTTP app. Unlike the server's own handlers,
// these return an error: a chain reports a failure to the app, which turns it
// into the error response. The request's replacer travels in its context under
// kReplacerCtxKey (ferni/replacer.h).
#pragma once

#include <functional>
#include <utility>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::fernihttp {

// The next handler of a chain.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) = 0;
};

// A handler made of a function.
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

// The interface of HTTP handler modules: each may answer the request itself or
// pass it on to next.
class MiddlewareHandler {
 public:
  virtual ~MiddlewareHandler() = default;
  virtual lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                 Handler& next) = 0;
};

}  // namespace ferni::fernihttp
