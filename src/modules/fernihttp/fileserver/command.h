// The file-server command: a static file server from a few flags, as one
// JSON configuration with one server, one route and the file server at the
// end of its handlers; and its export-template subcommand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferni/config.h"
#include "lib/base/error.h"

namespace ferni::fernihttp::fileserver {

struct fileServerFlags {
  std::string domain;
  std::string root;
  std::string listen;
  bool browse = false;
  bool revealSymlinks = false;
  bool templates = false;
  bool accessLog = false;
  bool debug = false;
  int64_t fileLimit = 10000;
  bool noCompress = false;
  std::vector<std::string> precompressed;  // encodings, most preferred first
};

struct fileServerPlan {
  std::string listen;  // the address the server binds
  Config config;
};

// The configuration the flags ask for, or the first error in them.
lib::Result<fileServerPlan> buildFileServerConfig(const fileServerFlags& flags);

}  // namespace ferni::fernihttp::fileserver
