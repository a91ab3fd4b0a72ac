// The admin endpoint's route table: patterns ending in "/" cover every path
// below them (the bare path is redirected to the pattern), other patterns
// match one path exactly, the longest match wins, and a path that matches
// nothing gets 404. Paths with "." or ".." segments or repeated slashes are
// redirected to their clean form first, so a route never sees them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/handler.h"
#include "lib/async/task.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni {

class AdminMux {
 public:
  // Adds a route. An empty pattern, one that does not begin with "/", a
  // missing handler and a pattern registered twice are programming errors
  // that stop the process.
  void Handle(std::string pattern, std::shared_ptr<Handler> handler);

  // What a path leads to: a route's handler (with its pattern), a redirect,
  // or nothing.
  struct Match {
    const std::string* pattern = nullptr;
    Handler* handler = nullptr;
    std::string redirect_path;  // set for a redirect
  };
  Match Find(std::string_view path) const;

  // Serves the route's handler and returns its error; answers a redirect or
  // 404 itself.
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) const;

  std::vector<std::string> Patterns() const;

 private:
  using Routes = std::map<std::string, std::shared_ptr<Handler>, std::less<>>;
  // The route of the longest pattern that covers path.
  const Routes::value_type* longestMatch(std::string_view path) const;

  Routes routes_;
};

// The path cleaned lexically ("//", "." and ".." resolved) with its trailing
// slash kept; "/" for an empty path.
std::string cleanRequestPath(std::string_view path);

}  // namespace ferni
