// The part of automatic HTTPS that decides whether a server speaks TLS: a
// server that listens beyond the HTTP port and serves host names (or
// listens on the HTTPS port alone) gets a TLS connection policy when it has
// none. Certificates for those names are not managed by this build; the
// names are logged so that their certificates can be loaded.
#include <set>
#include <string>
#include <vector>

#include "ferni/replacer.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "modules/fernihttp/app.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {

// The JSON members read here; the rest of the object belongs to the
// certificate side.
struct AutoHTTPSConfig {
  bool disable = false;
  bool disable_certificates = false;
  std::vector<std::string> skip;
  std::vector<std::string> skip_certificates;
};
FERNI_JSON_FIELDS(AutoHTTPSConfig, (disable, "disable", omitempty),
                  (disable_certificates, "disable_certificates", omitempty), (skip, "skip", omitempty),
                  (skip_certificates, "skip_certificates", omitempty));

namespace {

// The names of the host matchers of a server's routes, placeholders
// replaced from repl (one that gives nothing is an error).
Result<std::set<std::string>> routeHostNames(const std::string& server, const RouteList& routes,
                                             const Replacer& repl) {
  std::set<std::string> names;
  for (size_t ri = 0; ri < routes.size(); ++ri) {
    const auto& sets = routes[ri].matcher_sets.sets;
    for (size_t si = 0; si < sets.size(); ++si) {
      for (size_t mi = 0; mi < sets[si].matchers.size(); ++mi) {
        const std::string json = HostMatcherJSON(sets[si].matchers[mi]);
        if (json.empty()) continue;
        std::vector<std::string> hosts;
        if (lib::json::Unmarshal(json, hosts)) continue;
        for (size_t hi = 0; hi < hosts.size(); ++hi) {
          Result<std::string> name = repl.ReplaceOrErr(hosts[hi], /*err_on_empty=*/true, /*err_on_unknown=*/false);
          if (!name.ok())
            return lib::Errorf("%s: route %d, matcher set %d, matcher %d, host matcher %d: %v", server, ri, si, mi,
                               hi, name.error());
          names.insert(std::move(*name));
        }
      }
    }
  }
  return names;
}

}  // namespace

Error Server::enableAutomaticTLS(const App& app, const Replacer& repl) {
  const lib::log::Logger log = app.logger().Named("auto_https");
  AutoHTTPSConfig cfg;
  if (!automatic_https.empty())
    if (Error err = lib::json::Unmarshal(automatic_https.view(), cfg))
      return lib::Errorf("server %s: decoding automatic_https: %v", name_, err);
  if (cfg.disable) {
    log.Info("automatic HTTPS is completely disabled for server", lib::log::String("server_name", name_));
    return {};
  }
  if (!listenersUseAnyPortOtherThan(app.httpPort())) {
    log.Warn("server is listening only on the HTTP port, so no automatic HTTPS will be applied to this server",
             lib::log::String("server_name", name_), lib::log::Int("http_port", app.httpPort()));
    return {};
  }
  if (tls_connection_policies.empty() && !listenersUseAnyPortOtherThan(app.httpsPort())) {
    log.Info("server is listening only on the HTTPS port but has no TLS connection policies; adding one to enable TLS",
             lib::log::String("server_name", name_), lib::log::Int("https_port", app.httpsPort()));
    tls_connection_policies.push_back(std::make_shared<fernitls::ConnectionPolicy>());
  }
  Result<std::set<std::string>> names = routeHostNames(name_, routes, repl);
  if (!names.ok()) return names.error();
  for (const std::string& s : cfg.skip) names->erase(s);
  if (names->empty() && tls_connection_policies.empty()) return {};
  if (tls_connection_policies.empty()) tls_connection_policies.push_back(std::make_shared<fernitls::ConnectionPolicy>());

  if (cfg.disable_certificates) {
    log.Warn("skipping automated certificate management for server because it is disabled",
             lib::log::String("server_name", name_));
    return {};
  }
  std::vector<std::string> unmanaged;
  for (const std::string& n : *names)
    if (std::find(cfg.skip_certificates.begin(), cfg.skip_certificates.end(), n) == cfg.skip_certificates.end())
      unmanaged.push_back(n);
  if (!unmanaged.empty())
    log.Warn("automatic certificate management is not available in this build: these names are served over TLS "
             "only with a certificate loaded for them",
             lib::log::String("server_name", name_), lib::log::Strings("domains", unmanaged));
  return {};
}

}  // namespace ferni::fernihttp
