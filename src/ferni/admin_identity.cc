/*
 * Holds the process-wide identity state behind one mutex and builds the certificate configurations
 * that use it. manageIdentity loads the issuers, puts them and the storage into that state, stops
 * the previous cache, then has morvaneConfig make a new cache and starts managing the identifiers.
 * Later users, such as IdentityCredentials, call morvaneConfig without make_cache and share that
 * cache, so they get an error until an identity has been set up.
 */
#include "ferni/admin_identity.h"

#include <mutex>

#include "ferni/process_runtime.h"
#include "lib/async/runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/format.h"
#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "lib/log/field.h"
#include "morvane/issuer.h"

namespace ferni {

using lib::Errorf;
namespace log = lib::log;

namespace {

// Replaced only inside the serialized configuration change; read by the
// remote endpoint's set-up and by config loaders.
struct IdentityState {
  // Guards the members below. morvaneConfig and identityCache lock it themselves, so a caller must
  // not already hold it.
  std::mutex mu;
  std::shared_ptr<morvane::Cache> cache;
  // The configuration the cache's certificates belong to.
  std::shared_ptr<morvane::Config> managing;
  // The issuers loaded by the last identity set-up, and where it keeps its
  // certificates.
  std::vector<std::shared_ptr<morvane::Issuer>> issuers;
  std::shared_ptr<morvane::Storage> storage;
};
IdentityState& identityState() {
  // Never freed, so the state stays valid for code that still runs while static objects are
  // destroyed.
  static IdentityState* s = new IdentityState;
  return *s;
}

// The cache asks this for the configuration of a certificate; it is filled
// once that configuration exists.
struct ManagingConfig {
  std::mutex mu;
  // Weak, so the cache's callback does not keep the configuration alive; the owning reference is
  // IdentityState's managing.
  std::weak_ptr<morvane::Config> cfg;
};

// The default issuer is written into the caller's identity, not just used here. A list that is
// present but empty stays empty and yields no issuers.
Result<std::vector<std::shared_ptr<morvane::Issuer>>> loadIssuers(IdentityConfig& identity, Context& ctx) {
  if (!identity.issuers_raw) identity.issuers_raw.emplace({lib::json::RawJSON(R"({"module":"acme"})")});
  // Loading clears the member it loads; the identity keeps its own list.
  IdentityConfig loading{.identifiers = {}, .issuers_raw = identity.issuers_raw};
  Result<LoadedModules> loaded = ctx.LoadModule(loading, &IdentityConfig::issuers_raw);
  if (!loaded) return Errorf("loading identity issuer modules: %s", loaded.error());
  std::vector<std::shared_ptr<morvane::Issuer>> issuers;
  issuers.reserve(loaded->list.size());
  for (const std::shared_ptr<Module>& mod : loaded->list) {
    auto* issuer = dynamic_cast<morvane::Issuer*>(mod.get());
    if (!issuer) Panic(lib::Sprintf("module %s is not a certificate issuer", GetModuleID(mod.get())));
    // This pointer shares ownership with the module but points at its Issuer base, so the module
    // lives as long as the issuer is in use.
    issuers.emplace_back(mod, issuer);
  }
  return issuers;
}

}  // namespace

std::shared_ptr<morvane::Cache> identityCache() {
  IdentityState& state = identityState();
  std::lock_guard lock(state.mu);
  return state.cache;
}

Error manageIdentity(Config& cfg, Context& ctx, std::shared_ptr<morvane::Storage> storage) {
  if (!cfg.admin || !cfg.admin->identity) return {};
  IdentityConfig& identity = *cfg.admin->identity;
  // Loading comes before any change to the shared state, so a bad issuer module leaves the
  // previous identity cache running.
  Result<std::vector<std::shared_ptr<morvane::Issuer>>> issuers = loadIssuers(identity, ctx);
  if (!issuers) return issuers.error();

  IdentityState& state = identityState();
  std::shared_ptr<morvane::Cache> old_cache;
  {
    std::lock_guard lock(state.mu);
    // From here until morvaneConfig has made the new cache, identityCache returns null.
    old_cache = std::move(state.cache);
    state.managing.reset();
    state.issuers = std::move(*issuers);
    state.storage = std::move(storage);
  }
  // Stopped after the lock is released, so that other users of the state need not wait for it.
  if (old_cache) old_cache->Stop();

  // morvaneConfig reads the issuers and storage from the shared state, so they must have been
  // stored by now.
  Result<std::shared_ptr<morvane::Config>> mcfg = morvaneConfig(&identity, log::Log().Named("admin.identity"), true);
  if (!mcfg) return mcfg.error();
  (*mcfg)->ManageAsync(ctx.ctx(), identity.identifiers);
  return {};
}

Result<std::shared_ptr<morvane::Config>> morvaneConfig(const IdentityConfig* identity, log::Logger logger,
                                                       bool make_cache) {
  IdentityState& state = identityState();
  std::lock_guard lock(state.mu);
  morvane::Config tmpl;
  tmpl.Storage = state.storage;
  tmpl.Logger = logger;
  // Only the identity that was last set up has loaded issuers.
  tmpl.Issuers.emplace();
  // With a null identity the list stays set but empty, which is not the same as leaving it unset.
  if (identity) tmpl.Issuers = state.issuers;

  if (!make_cache) {
    if (!state.cache) return Error("no identity certificate cache");
    return morvane::New(state.cache, std::move(tmpl));
  }

  auto managing = std::make_shared<ManagingConfig>();
  morvane::CacheOptions opts;
  opts.GetConfigForCert = [managing](const morvane::Certificate&) -> Result<std::shared_ptr<morvane::Config>> {
    std::lock_guard lock(managing->mu);
    // Gives a null configuration, not an error, when the configuration is not filled in yet or is
    // already gone.
    return managing->cfg.lock();
  };
  opts.Logger = logger.Named("cache");
  opts.runtime = &ProcessRuntime();
  state.cache = morvane::NewCache(std::move(opts));
  std::shared_ptr<morvane::Config> cfg = morvane::New(state.cache, std::move(tmpl));
  {
    std::lock_guard managing_lock(managing->mu);
    managing->cfg = cfg;
  }
  // Keeps the configuration alive after manageIdentity drops its own reference; otherwise the
  // callback's weak pointer could expire.
  state.managing = cfg;
  return cfg;
}

Result<std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>> IdentityCredentials(
    Context& ctx, std::optional<log::Logger> logger) {
  Config* cfg = ctx.config();
  if (!cfg || !cfg->admin || !cfg->admin->identity) return Error("no server identity configured");
  const IdentityConfig& identity = *cfg->admin->identity;
  if (identity.identifiers.empty()) return Error("no identifiers configured");
  // The get() below blocks the thread, and a blocked loop could not run work that the result may
  // depend on.
  if (lib::async::Loop::Current()) return Error("identity credentials cannot be awaited on an event loop");

  Result<std::shared_ptr<morvane::Config>> mcfg = morvaneConfig(&identity, logger ? *logger : log::Log(), false);
  if (!mcfg) return mcfg.error();
  // The task runs on one of the process runtime's loops while this thread waits, which keeps mcfg
  // and the identity in place until it is done.
  return lib::async::SpawnFuture(ProcessRuntime().NextLoop().Executor(),
                                 (*mcfg)->ClientCredentials(ctx.ctx(), identity.identifiers))
      .get();
}

}  // namespace ferni
