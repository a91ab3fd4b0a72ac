/*
 * Turns the JSON of the "tls" app into certificates in the process-wide cache. Provision first
 * refuses what the build lacks, then sets up the cache, builds the loader modules and caches what
 * they load, noting the hashes in loaded_. Cleanup later compares those hashes with the ones of
 * the active configuration's TLS app, so certificates both use stay cached. The cache reaches back
 * for a certificate's configuration through the shared config slot, not through the app itself.
 */
#include "modules/fernitls/tls.h"

#include <algorithm>
#include <climits>

#include "ferni/lifecycle.h"
#include "ferni/process_runtime.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/time/clock.h"
#include "modules/fernitls/cert_cache.h"

namespace ferni::fernitls {

namespace log = lib::log;
using lib::Errorf;

FERNI_REGISTER_MODULE(TLS);
FERNI_REGISTER_MODULE(AutomateLoader);

namespace {

constexpr int64_t kDefaultCacheCapacity = 10000;

// A JSON null counts as absent, so "dns":null passes just like a missing member.
bool isSet(const lib::json::RawJSON& raw) { return !raw.empty() && raw.text() != "null"; }

Error unavailable(std::string_view what) { return Errorf("%s not available in this build yet", what); }

}  // namespace

// The configuration of this app's certificates, as the cache asks for it.
// Weak: the configuration holds the cache, which holds this slot.
struct TLS::ConfigSlot {
  // Guards cfg, which Provision writes and the cache's callback reads.
  std::mutex mu;
  std::weak_ptr<morvane::Config> cfg;
};

ModuleInfo AutomateLoader::FerniModule() const { return MakeModuleInfo<AutomateLoader>("tls.certificates.automate"); }

// The module's JSON is the bare list of names, not an object with a member for them.
Error AutomateLoader::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, names); }

void AutomateLoader::MarshalJSON(std::string& out) const {
  if (lib::Result<std::string> text = lib::json::Marshal(names)) out += *text;
}

TLS::TLS() : config_slot_(std::make_shared<ConfigSlot>()) {}
TLS::~TLS() = default;

ModuleInfo TLS::FerniModule() const { return MakeModuleInfo<TLS>("tls"); }

Error TLS::Provision(Context& ctx) {
  Result<std::shared_ptr<Module>> events = ctx.App("events");
  if (!events) return Errorf("getting events app: %v", events.error());
  events_ = std::move(*events);
  ctx_ = ctx;
  logger_ = ctx.Logger(this);
  automate_.clear();
  loaders_.clear();
  loaded_.clear();
  // Checked before the cache is set up, so a refused configuration leaves the process-wide cache
  // untouched.
  if (Error err = unavailableFeature()) return err;

  morvane::CacheOptions options;
  // Captures the slot and not this: the callback stays valid after the app is destroyed, when the
  // weak pointer no longer locks and the cache gets an error instead.
  options.GetConfigForCert = [slot = config_slot_](const morvane::Certificate&) -> Result<std::shared_ptr<morvane::Config>> {
    std::shared_ptr<morvane::Config> cfg;
    {
      std::lock_guard lock(slot->mu);
      cfg = slot->cfg.lock();
    }
    if (!cfg) return Error("the TLS app has no certificate configuration");
    return cfg;
  };
  if (automation) options.RenewCheckInterval = automation->renew_interval;
  const int64_t capacity = cache ? cache->capacity : 0;
  // A capacity of 0 or an absent cache object gives 10000, 7 gives 7, and values above INT_MAX are
  // cut to INT_MAX before the cast. A negative one also becomes 10000 here; Validate is what
  // refuses it.
  options.Capacity = static_cast<int>(capacity < 1 ? kDefaultCacheCapacity : std::min<int64_t>(capacity, INT_MAX));
  options.Logger = logger_.Named("cache");
  options.runtime = &ProcessRuntime();
  std::shared_ptr<morvane::Cache> cert_cache = setUpCertCache(std::move(options));

  if (Error err = loadCertificateModules(ctx)) return err;

  morvane::Config tmpl;
  tmpl.Storage = ctx.Storage();
  tmpl.Logger = logger_;
  // Has to exist before the loop over the loaders, because cacheUnmanaged reaches the cache
  // through it. The slot is filled first too, so the callback has an answer once certificates are
  // in the cache.
  loaded_config_ = morvane::New(std::move(cert_cache), std::move(tmpl));
  {
    std::lock_guard lock(config_slot_->mu);
    config_slot_->cfg = loaded_config_;
  }

  for (const std::shared_ptr<CertificateLoader>& loader : loaders_) {
    Result<std::vector<Certificate>> certs = loader->LoadCertificates();
    if (!certs) return Errorf("loading certificates: %v", certs.error());
    for (const Certificate& cert : *certs) {
      Result<std::string> hash = cacheUnmanaged(cert);
      if (!hash) return Errorf("caching unmanaged certificate: %v", hash.error());
      // A set: certificates with equal hashes from two loaders leave one entry.
      loaded_.insert(std::move(*hash));
    }
  }
  if (!automation) automation.emplace();
  return {};
}

// The order of the checks decides which message a configuration with several such features gets.
// The conflict between 'ask' and 'permission' is tested before on-demand TLS as a whole, or it
// could not be reported. An on_demand object with neither of them passes, as do intervals of zero.
Error TLS::unavailableFeature() const {
  if (isSet(dns_raw)) return Errorf("loading overall DNS provider module: %v", unavailable("DNS provider modules are"));
  if (certificates_raw.contains("load_storage"))
    return Errorf("loading certificate loader modules: %v", unavailable("the 'load_storage' certificate loader is"));
  if (automation) {
    if (automation->on_demand) {
      const OnDemandConfig& od = *automation->on_demand;
      if (isSet(od.permission_raw) && !od.ask.empty())
        return Error("on-demand TLS config conflict: both 'ask' endpoint and a 'permission' module are specified; "
                     "'ask' is deprecated, so use only the permission module");
      if (isSet(od.permission_raw) || !od.ask.empty()) return unavailable("on-demand TLS is");
    }
    if (!automation->policies.empty()) return unavailable("certificate automation policies are");
    if (automation->ocsp_interval > lib::Duration()) return unavailable("OCSP stapling ('ocsp_interval') is");
    if (automation->storage_clean_interval > lib::Duration() && !disable_storage_clean)
      return unavailable("storage cleaning ('storage_clean_interval') is");
  }
  if (isSet(session_tickets)) return unavailable("session ticket key rotation ('session_tickets') is");
  if (isSet(encrypted_client_hello)) return unavailable("encrypted ClientHello ('encrypted_client_hello') is");
  return {};
}

Error TLS::loadCertificateModules(Context& ctx) {
  if (certificates_raw.empty()) return {};
  Result<LoadedModules> loaded = ctx.LoadModule(*this, &TLS::certificates_raw);
  if (!loaded) return Errorf("loading certificate loader modules: %s", loaded.error());
  const std::shared_ptr<Replacer> repl = NewReplacer();
  for (const auto& [name, mod] : loaded->map) {
    // Handled before the cast below, which would refuse it: AutomateLoader is a Module but no
    // CertificateLoader.
    if (name == "automate") {
      auto* automate = dynamic_cast<AutomateLoader*>(mod.get());
      if (!automate)
        return Errorf("loading certificates with 'automate' requires array of strings, got: %s",
                      lib::DemangledTypeName(typeid(*mod)));
      for (const std::string& subject : automate->names) automate_.insert(repl->ReplaceAll(subject, ""));
      continue;
    }
    auto loader = std::dynamic_pointer_cast<CertificateLoader>(mod);
    if (!loader) return Errorf("loading certificate loader modules: module %s is not a certificate loader", GetModuleID(mod.get()));
    loaders_.push_back(std::move(loader));
  }
  // Tests the collected names and not the presence of the module, so an empty list passes.
  if (!automate_.empty()) return unavailable("managing certificates ('automate') is");
  return {};
}

// Expiry only causes a warning; an expired certificate is cached all the same. One with 23 hours
// left gets the second warning, one with exactly 24 hours gets none.
Result<std::string> TLS::cacheUnmanaged(const Certificate& loaded) {
  Result<morvane::Certificate> cert = morvane::fillCertFromLeaf(loaded.certificate);
  if (!cert) return cert.error();
  const lib::Time not_after = cert->Leaf().NotAfter();
  const lib::Time now = lib::Now();
  if (now.After(not_after)) {
    logger_.Warn("unmanaged certificate has expired", log::Time("not_after", not_after),
                 log::Strings("sans", cert->Names));
  } else if (not_after.Sub(now) < 24 * lib::kHour) {
    logger_.Warn("unmanaged certificate expires within 1 day", log::Time("not_after", not_after),
                 log::Strings("sans", cert->Names));
  }
  cert->Tags = loaded.Tags;
  // Copied out first, since the certificate is moved into the cache on the next line.
  std::string hash = cert->hash;
  loaded_config_->cache()->cacheCertificate(std::move(*cert));
  return hash;
}

Error TLS::Validate() {
  if (cache && cache->capacity < 0) return Error("cache capacity must be >= 0");
  return {};
}

Error TLS::Start() { return {}; }

Error TLS::Stop() { return {}; }

Error TLS::Cleanup() {
  std::shared_ptr<TLS> next;
  Context active = ActiveContext();
  if (active.hasConfig()) {
    if (Result<std::shared_ptr<Module>> app = active.AppIfConfigured("tls")) next = std::dynamic_pointer_cast<TLS>(*app);
  }
  // Without another TLS app in the active configuration, nothing here needs the cache any more.
  // That includes the case where this app is itself still the active one.
  if (!next || next.get() == this) {
    dropCertCache();
    return {};
  }
  std::vector<std::string> unload;
  // If this app loaded a and b and the active one loaded only a, just b is taken out.
  for (const std::string& hash : loaded_)
    if (!next->loaded_.contains(hash)) unload.push_back(hash);
  if (std::shared_ptr<morvane::Cache> cert_cache = certCache(); cert_cache && !unload.empty())
    cert_cache->Remove(unload);
  return {};
}

// The name is ignored: one configuration serves them all. It is null until Provision has built it.
const std::shared_ptr<morvane::Config>& TLS::certConfigFor(std::string_view) const { return loaded_config_; }

}  // namespace ferni::fernitls
