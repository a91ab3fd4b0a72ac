// The admin endpoint's route table: patterns ending in "/" cover every path
// below them (the bare path is redirected to the pattern), other patterns
// match one path exactly, the longest match wins, and a path that matches
// nothing gets 404. Paths with "." or ".." segments or repeated slashes are
// redirected to their clean form first, so a route never sees them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/task.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni {

class AdminMux {
 public:
  using Route = std::function<lib::async::Task<void>(lib::http::ResponseWriter&, lib::http::Request&)>;

  // Adds a route. An empty pattern, one that does not begin with "/", and a
  // pattern registered twice are programming errors that stop the process.
  void Handle(std::string pattern, Route route);

  // What a path leads to: a route (with its pattern), a redirect, or nothing.
  struct Match {
    const std::string* pattern = nullptr;
    const Route* route = nullptr;
    std::string redirect_path;  // set for a redirect
  };
  Match Find(std::string_view path) const;

  lib::async::Task<void> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) const;

  std::vector<std::string> Patterns() const;

 private:
  // The route of the longest pattern that covers path.
  const std::pair<const std::string, Route>* longestMatch(std::string_view path) const;

  // A map keeps each route where it was put: running requests refer to it.
  std::map<std::string, Route, std::less<>> routes_;
};

// The path cleaned lexically ("//", "." and ".." resolved) with its trailing
// slash kept; "/" for an empty path.
std::string cleanRequestPath(std::string_view path);

}  // namespace ferni
