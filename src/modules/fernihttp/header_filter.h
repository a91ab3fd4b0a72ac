// Drops request header fields whose names hold "_" or "." unless the server
// expects them, so that a look-alike of a trusted header ("X_Forwarded_For"
// for "X-Forwarded-For") cannot slip past a proxy that normalises names.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"

namespace ferni::fernihttp {

// The names a server expects to carry the character, compiled.
class HeaderAllowlist {
 public:
  // Builds the list for names holding c ('_' or '.').
  lib::Error Provision(const std::vector<std::string>& expected, char c);
  // Removes the fields whose names hold the character and are not allowed.
  void Filter(lib::http::Header& h) const;

 private:
  char c_ = 0;
  std::vector<std::string> allowed_;  // canonical form
};

}  // namespace ferni::fernihttp
