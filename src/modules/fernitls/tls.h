// The "tls" app: the certificates the process serves for one configuration
// generation, and the process-wide certificate cache they live in. This
// build loads certificates from files and PEM text and serves them; it has
// no certificate automation yet, and a configuration that asks for it fails.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"
#include "modules/fernitls/certificates.h"
#include "morvane/config.h"

namespace ferni::fernitls {

struct CertCacheOptions {
  // Most certificates cached; below 1: 10000.
  int64_t capacity = 0;
};
FERNI_JSON_FIELDS(CertCacheOptions, (capacity, "capacity", omitempty));

struct OnDemandConfig {
  std::string ask;
  lib::json::RawJSON permission_raw;
};
FERNI_JSON_FIELDS(OnDemandConfig, (ask, "ask", omitempty),
                  (permission_raw, "permission", omitempty, module("tls.permission", "module")));

struct AutomationConfig {
  std::vector<lib::json::RawJSON> policies;
  std::optional<OnDemandConfig> on_demand;
  lib::Duration ocsp_interval;
  // How often the cache looks for certificates to renew; 0: 10 minutes.
  lib::Duration renew_interval;
  lib::Duration storage_clean_interval;
};
FERNI_JSON_FIELDS(AutomationConfig, (policies, "policies", omitempty), (on_demand, "on_demand", omitempty),
                  (ocsp_interval, "ocsp_interval", omitempty), (renew_interval, "renew_interval", omitempty),
                  (storage_clean_interval, "storage_clean_interval", omitempty));

// "tls.certificates.automate": names whose certificates are managed from the
// start. Not a certificate loader: the app reads its names.
class AutomateLoader final : public Module {
 public:
  std::vector<std::string> names;

  ModuleInfo FerniModule() const override;
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
};

class TLS final : public Module, public Provisioner, public Validator, public ferni::App, public CleanerUpper {
 public:
  lib::json::RawJSONMap certificates_raw;
  std::optional<AutomationConfig> automation;
  lib::json::RawJSON session_tickets;
  std::optional<CertCacheOptions> cache;
  bool disable_ocsp_stapling = false;
  bool disable_storage_check = false;
  bool disable_storage_clean = false;
  lib::json::RawJSON encrypted_client_hello;
  lib::json::RawJSON dns_raw;
  std::vector<std::string> resolvers;

  TLS();
  ~TLS() override;

  ModuleInfo FerniModule() const override;
  // Sets up the process-wide cache and puts the loaded certificates in it.
  Error Provision(Context& ctx) override;
  Error Validate() override;
  Error Start() override;
  Error Stop() override;
  // Takes this configuration's certificates out of the cache unless the
  // current configuration loaded them too; drops the cache when the
  // current configuration has no TLS app.
  Error Cleanup() override;

  // The certificate configuration that handshakes for a name are served
  // from.
  const std::shared_ptr<morvane::Config>& certConfigFor(std::string_view name) const;
  const lib::log::Logger& logger() const { return logger_; }
  // Hashes of the certificates this app's loaders put into the cache.
  const std::set<std::string, std::less<>>& loadedHashes() const { return loaded_; }

 private:
  struct ConfigSlot;

  // The first thing this configuration asks for that this build lacks.
  Error unavailableFeature() const;
  Error loadCertificateModules(Context& ctx);
  // Caches one loaded certificate as unmanaged; gives its hash.
  lib::Result<std::string> cacheUnmanaged(const Certificate& cert);

  Context ctx_;
  lib::log::Logger logger_;
  // Where certificate events go once the certificate library raises them.
  std::shared_ptr<Module> events_;
  std::set<std::string, std::less<>> automate_;
  std::vector<std::shared_ptr<CertificateLoader>> loaders_;
  // What the cache asks for a certificate's configuration; shared with the
  // cache's callback.
  std::shared_ptr<ConfigSlot> config_slot_;
  std::shared_ptr<morvane::Config> loaded_config_;
  std::set<std::string, std::less<>> loaded_;
};
FERNI_JSON_FIELDS(TLS, (certificates_raw, "certificates", omitempty, module("tls.certificates")),
                  (automation, "automation", omitempty), (session_tickets, "session_tickets", omitempty),
                  (cache, "cache", omitempty), (disable_ocsp_stapling, "disable_ocsp_stapling", omitempty),
                  (disable_storage_check, "disable_storage_check", omitempty),
                  (disable_storage_clean, "disable_storage_clean", omitempty),
                  (encrypted_client_hello, "encrypted_client_hello", omitempty),
                  (dns_raw, "dns", omitempty, module("dns.providers", "name")), (resolvers, "resolvers", omitempty));

}  // namespace ferni::fernitls
