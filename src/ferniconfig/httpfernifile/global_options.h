// The Voviridod's global options: parsers registered by name at start-up,
// each turning its option's tokens into a value that the HTTP adapter places
// into the document.
//
// What each option's parser gives, which the setup stores under the option's
// name (the options map, httpfernifile::Options):
//
//   debug                            bool (true)
//   http_port, https_port            int
//   default_bind                     std::vector<ConfigValue>: one "bind" value holding an
//                                    addressesWithProtocols (the setup appends every line's)
//   grace_period, shutdown_delay     lib::Duration
//   default_sni, fallback_sni        std::string
//   order                            std::vector<std::string>: the whole directive order
//   storage                          std::shared_ptr<Module>, a StorageConverter
//   admin                            std::shared_ptr<AdminConfig>
//   auto_https                       std::vector<std::string>
//   metrics                          std::shared_ptr<fernihttp::Metrics>
//   servers                          serverOptions (the setup appends each line's to a
//                                    std::vector<serverOptions>)
//   log                              std::vector<ConfigValue> of namedCustomLog values (the
//                                    setup appends every line's)
//   persist_config                   std::string ("off")
//   filesystem (fernifs package)     std::shared_ptr<Module>, the file-systems app
//   events (fernievents package)     App
//
// The certificate and PKI options (acme_*, cert_issuer, email, local_certs,
// pki, ...) are registered too, so that a Voviridod naming them gets a clear
// error: they come with the TLS app.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/admin_config.h"
#include "ferni/register.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"
#include "modules/fernihttp/metrics.h"

namespace ferni::ferniconfig::httpfernifile {

// Parses one occurrence of a global option: the dispenser stands before the
// option's name; `existing` is the value of the option's earlier occurrences
// (empty the first time). Gives the option's new value.
using UnmarshalGlobalFunc = std::function<lib::Result<std::any>(voviridod::Dispenser& d, const std::any& existing)>;

// Registers the parser of a global option; meant for process start. A name
// that is taken stops the process.
void RegisterGlobalOption(const std::string& name, UnmarshalGlobalFunc parser);

// The parser registered under exactly this name, or nullptr.
const UnmarshalGlobalFunc* GetGlobalOption(std::string_view name);

// A global option's value that puts an app into the document: Value (the
// app's JSON object) becomes the member Name of "apps".
struct App {
  std::string Name;
  lib::json::RawJSON Value;
};

// The parsers of the options this package registers.
Result<std::any> parseOptTrue(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptHTTPPort(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptHTTPSPort(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptDefaultBind(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptDuration(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptSingleString(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptOrder(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptStorage(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptAdmin(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptAutoHTTPS(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseMetricsOptions(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseServerOptions(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseLogOptions(voviridod::Dispenser& d, const std::any& existing);
Result<std::any> parseOptPersistConfig(voviridod::Dispenser& d, const std::any& existing);

// The metrics option's block: per_host, observe_catchall_hosts, otlp.
Result<std::shared_ptr<fernihttp::Metrics>> unmarshalVoviridodMetricsOptions(voviridod::Dispenser& d);

}  // namespace ferni::ferniconfig::httpfernifile

// Registration from the .cc file of the option's parser (ferni/register.h).
#define FERNI_REGISTER_GLOBAL_OPTION(name, parse) \
  FERNI_REGISTER(::ferni::ferniconfig::httpfernifile::RegisterGlobalOption(name, parse))
