// The handler interfaces of the HTTP app. Handlers return an error instead
// of writing an error response: a chain reports a failure to the app, which
// turns it into the error response. The request's replacer travels in its
// context under kReplacerCtxKey (ferni/replacer.h).
#pragma once

#include "ferni/handler.h"
#include "lib/async/task.h"
#include "lib/base/error.h"

namespace ferni::lib::http {
class Request;
class ResponseWriter;
}  // namespace ferni::lib::http

namespace ferni::fernihttp {

// The next handler of a chain, and a function as one: the same interface as
// the admin endpoint's routes.
using ferni::Handler;
using ferni::HandlerFunc;

// The interface of HTTP handler modules: each may answer the request itself or
// pass it on to next.
class MiddlewareHandler {
 public:
  virtual ~MiddlewareHandler() = default;
  virtual lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                 Handler& next) = 0;
};

}  // namespace ferni::fernihttp
