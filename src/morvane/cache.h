// The certificate cache: every certificate a TLS handshake may be served,
// indexed by name, shared by any number of configurations. Each cache owns
// one background maintenance task that renews its managed certificates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/event.h"
#include "lib/async/runtime.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"
#include "morvane/certificates.h"
#include "morvane/storage.h"

namespace ferni::morvane {

class Config;

// The configuration that manages a cached certificate.
using ConfigGetter = std::function<Result<std::shared_ptr<Config>>(const Certificate&)>;

struct CacheOptions {
  // Required.
  ConfigGetter GetConfigForCert;
  // How often maintenance looks for certificates to renew; also the unit of
  // the renewal decision's margins. Not positive: 10 minutes.
  lib::Duration RenewCheckInterval;
  // Most certificates held; 0 (or negative) for no limit. When full, a
  // random managed certificate makes room; unmanaged ones are never evicted.
  int Capacity = 0;
  // The cache's own logger; absent: the library's default logger.
  std::optional<lib::log::Logger> Logger;
  // Where maintenance, renewals and background management run. Required.
  lib::async::Runtime* runtime = nullptr;
};

class Cache {
 public:
  // Use NewCache.
  explicit Cache(CacheOptions options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A missing GetConfigForCert or runtime is a programming error (panics).
  void SetOptions(CacheOptions options);
  CacheOptions options() const;

  // Ends the maintenance task and waits for it to end. Blocks: never call it
  // on an event loop. Later calls return at once.
  void Stop();

  // Copies of the certificates for name, then for its wildcard forms
  // (a.b.c, *.b.c, *.*.c, *.*.*), in index order.
  std::vector<Certificate> AllMatchingCertificates(std::string_view name) const;
  // Removes the certificates with these hashes.
  void Remove(std::span<const std::string> hashes);
  size_t Size() const;

  // One renewal pass over the managed certificates: renewals are queued as
  // jobs, certificates renewed elsewhere are reloaded from storage.
  Task<Error> RenewManagedCertificates(Ctx ctx);

  // ---- for the library's own use ----
  void cacheCertificate(Certificate cert);
  void replaceCertificate(const Certificate& old_cert, Certificate new_cert);
  // Copies of the certificates indexed under exactly name.
  std::vector<Certificate> getAllMatchingCerts(std::string_view name) const;
  std::vector<Certificate> getAllCerts() const;
  // The Config of a certificate, checked to be bound to this cache.
  Result<std::shared_ptr<Config>> getConfig(const Certificate& cert) const;
  const lib::log::Logger& logger() const { return logger_; }
  lib::Duration renewCheckInterval() const;
  lib::async::Runtime& runtime() const;

 private:
  friend std::shared_ptr<Cache> NewCache(CacheOptions options);
  void unsyncedCacheCertificate(Certificate cert);
  void removeCertificate(const Certificate& cert);
  Task<void> maintainAssets();
  void queueRenewalTask(Ctx ctx, std::shared_ptr<Config> cfg, Certificate cert);

  mutable std::shared_mutex options_mu_;
  CacheOptions options_;

  mutable std::shared_mutex mu_;  // taken before options_mu_
  std::map<std::string, Certificate, std::less<>> cache_;
  std::map<std::string, std::vector<std::string>, std::less<>> cache_index_;

  lib::log::Logger logger_;
  lib::async::CancelFunc stop_;
  lib::async::Ctx stop_ctx_;
  lib::async::Event done_;
  std::weak_ptr<Cache> self_;
};

// name, then its forms with labels replaced by "*" one more at a time from
// the left: a.b.c, *.b.c, *.*.c, *.*.*.
std::vector<std::string> nameAndWildcards(std::string_view name);

// A new cache; its maintenance task starts at once.
std::shared_ptr<Cache> NewCache(CacheOptions options);

}  // namespace ferni::morvane
