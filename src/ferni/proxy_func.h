// How an outgoing HTTP client learns which forward proxy to use: modules of
// the "ferni.network_proxy" namespace produce a proxy function.
#pragma once

#include <functional>

#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/url.h"

namespace ferni {

// Given an outgoing request, the proxy URL to use, or an error that fails the
// request.
using ProxyFunc = std::function<lib::Result<lib::http::URL>(const lib::http::Request&)>;

class ProxyFuncProducer {
 public:
  virtual ~ProxyFuncProducer() = default;
  // An empty function: use no proxy at all, whatever the environment says.
  virtual ProxyFunc GetProxyFunc() = 0;
};

}  // namespace ferni
