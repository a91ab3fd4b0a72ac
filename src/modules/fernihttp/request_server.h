// What the code a request runs through may ask of the server serving it:
// the request road hands each request's state a pointer to this face of the
// server, so routes, placeholders and handlers need not know the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/time/time.h"

namespace ferni {
class Module;
}
namespace ferni::lib::http {
class Request;
}

namespace ferni::fernihttp {

struct Route;

class RequestServer {
 public:
  virtual ~RequestServer() = default;

  // The server's name (its key under "servers").
  virtual const std::string& name() const = 0;
  // Whether the request's peer is a trusted proxy, and the client address.
  virtual std::pair<bool, std::string> determineTrustedProxy(lib::http::Request& r) = 0;
  // The trace entry before handler module m runs (only with trace logs).
  virtual void logTrace(const Module& m, const lib::http::Request& r) const = 0;
  // When a delayed shutdown was scheduled, its time.
  virtual std::optional<lib::Time> shutdownAt() const = 0;
  // A provisioned named route, or nullptr.
  virtual const Route* namedRoute(std::string_view name) const = 0;
};

}  // namespace ferni::fernihttp
