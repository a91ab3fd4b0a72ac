// The servers global option: settings for the HTTP servers the adapter
// makes (timeouts, keep-alive, limits, protocols, listener wrappers, trusted
// proxies, logging flags, 0-RTT, names). A set with a listener address
// applies to the servers listening on exactly that address; the set without
// one to every other server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/server.h"

namespace ferni::ferniconfig::httpfernifile {

// One servers option. The option's parser gives one per line; the setup
// keeps them as a std::vector<serverOptions> under "servers", the longest
// listener address first. The comments name the server member each fills.
struct serverOptions {
  std::string ListenerAddress;  // as written (":443"); empty: every server no other set covers
  std::string Name;             // the server's key in the servers map

  std::vector<lib::json::RawJSON> ListenerWrappersRaw;    // listener_wrappers
  std::vector<lib::json::RawJSON> PacketConnWrappersRaw;  // packet_conn_wrappers
  lib::Duration ReadTimeout;                              // read_timeout
  lib::Duration ReadHeaderTimeout;                        // read_header_timeout
  lib::Duration ReadIdleTimeout;                          // read_idle_timeout
  int64_t ReadMinRate = 0;                                // read_min_rate, bytes per second
  lib::Duration WriteTimeout;                             // write_timeout
  lib::Duration WriteIdleTimeout;                         // write_idle_timeout
  int64_t WriteMinRate = 0;                               // write_min_rate, bytes per second
  int64_t MaxWriteChunk = 0;                              // max_write_chunk, bytes
  lib::Duration IdleTimeout;                              // idle_timeout
  lib::Duration KeepAliveInterval;                        // keepalive_interval
  lib::Duration KeepAliveIdle;                            // keepalive_idle
  int KeepAliveCount = 0;                                 // keepalive_count
  int64_t MaxHeaderBytes = 0;                             // max_header_bytes
  bool EnableFullDuplex = false;                          // enable_full_duplex
  std::vector<std::string> ExpectedUnderscoreHeaders;     // expected_underscore_headers
  std::vector<std::string> ExpectedDotHeaders;            // expected_dot_headers
  std::vector<std::string> Protocols;                     // protocols
  std::optional<bool> StrictSNIHost;                      // strict_sni_host
  lib::json::RawJSON TrustedProxiesRaw;                   // trusted_proxies ("source" names the module)
  int TrustedProxiesStrict = 0;                           // trusted_proxies_strict, 0 or 1
  bool TrustedProxiesUnix = false;                        // trusted_proxies_unix
  std::vector<std::string> ClientIPHeaders;               // client_ip_headers
  bool ShouldLogCredentials = false;                      // logs.should_log_credentials
  std::shared_ptr<fernihttp::Metrics> Metrics;            // metrics (a deprecated per-server form)
  bool Trace = false;                                     // logs.trace
  std::optional<bool> Allow0RTT;                          // allow_0rtt
};

// Parses one servers option (the dispenser stands before the option name).
Result<serverOptions> unmarshalVoviridodServerOptions(voviridod::Dispenser& d);

// The servers a caller builds, by name.
using ServerMap = std::map<std::string, std::shared_ptr<fernihttp::Server>>;

// Copies into each server the first set (of the options' "servers" list) that
// applies to it, and moves the servers of named sets to their names. Fails,
// changing nothing, when two sets share a name or a new name is taken by
// another server. warnings is not used.
Error applyServerOptions(ServerMap& servers, const Options& options, std::vector<Warning>* warnings);

}  // namespace ferni::ferniconfig::httpfernifile
