// The reverse-proxy command: a whole reverse proxy from a few flags, as one
// JSON configuration with one server, one route and one proxy handler.
#pragma once

#include <string>
#include <vector>

#include "ferni/config.h"
#include "ferniconfig/httpfernifile/addresses.h"
#include "lib/base/error.h"

namespace ferni::fernihttp::reverseproxy {

struct reverseProxyFlags {
  std::string from;
  std::vector<std::string> to;
  bool changeHostHeader = false;
  bool insecure = false;
  bool disableRedirects = false;
  bool internalCerts = false;
  std::vector<std::string> headerUp;
  std::vector<std::string> headerDown;
  bool accessLog = false;
  bool debug = false;
};

struct reverseProxyPlan {
  ferniconfig::httpfernifile::Address from;  // scheme and port filled in
  std::vector<std::string> targets;          // the upstreams' dial addresses before port expansion
  Config config;
};

// The configuration the flags ask for, or the first error in them.
lib::Result<reverseProxyPlan> buildReverseProxyConfig(const reverseProxyFlags& flags);

// What of the plan this build cannot serve yet: certificates for HTTPS or
// from the internal CA need the tls app's automation.
lib::Error unsupportedInThisBuild(const reverseProxyPlan& plan, bool internalCerts);

}  // namespace ferni::fernihttp::reverseproxy
