// The request an attempt sends upstream, held in one of its thread's spares:
// it is a copy of the client's, and a copy into a request that served before
// reuses its strings and its room for fields. (Coroutine frames hold it by
// pointer, which also keeps them small.)
#pragma once

#include <memory>

#include "lib/http/request.h"

namespace ferni::fernihttp::reverseproxy {

class SpareRequest {
 public:
  SpareRequest();
  // Goes back to the spares, emptied of what it refers to (body, context,
  // connection state, fields), or is dropped when they are full.
  ~SpareRequest();
  SpareRequest(const SpareRequest&) = delete;
  SpareRequest& operator=(const SpareRequest&) = delete;

  lib::http::Request& operator*() const { return *req_; }

 private:
  std::unique_ptr<lib::http::Request> req_;
};

}  // namespace ferni::fernihttp::reverseproxy
