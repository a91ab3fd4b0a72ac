/*
 * Holds certificates in one map by hash and keeps a second map from subject name to the hashes
 * carrying that name; both change together under mu_. An insert either merges tags into an entry
 * with the same hash or, at capacity, first tries to evict a managed one. Lookups hand out copies,
 * so results stay usable after the entry is evicted. Options sit behind their own lock and can be
 * swapped while the cache runs. NewCache starts the maintenance task, and Stop cancels it and
 * waits.
 */
#include "morvane/cache.h"

#include <algorithm>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/panic.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "morvane/config.h"

namespace ferni::morvane {

namespace log = lib::log;

namespace {
constexpr lib::Duration kDefaultRenewCheckInterval = 10 * lib::kMinute;
}  // namespace

// The logger is read from options here, before the body moves options away, and SetOptions does
// not change it afterwards.
Cache::Cache(CacheOptions options)
    : logger_(options.Logger ? *options.Logger : log::Log()) {
  std::tie(stop_ctx_, stop_) = lib::async::WithCancel(lib::async::Background());
  SetOptions(std::move(options));
}

Cache::~Cache() = default;

std::shared_ptr<Cache> NewCache(CacheOptions options) {
  auto cache = std::make_shared<Cache>(std::move(options));
  // self_ can't be set in the constructor, because no shared_ptr owns the object yet; it is set
  // before the task is spawned, which may start at once.
  cache->self_ = cache;
  // A runtime that refuses the task would leave nothing to signal done_, and Stop would then block
  // forever.
  if (!cache->runtime().Spawn(cache->maintainAssets())) cache->done_.Set();
  return cache;
}

// Checks and normalises before taking the lock, so readers never see a non-positive interval or a
// negative capacity. Lowering the capacity evicts nothing by itself; a later insert removes at
// most one entry.
void Cache::SetOptions(CacheOptions options) {
  if (!options.GetConfigForCert)
    lib::Panic("cache must be initialized with a GetConfigForCert callback");
  if (!options.runtime) lib::Panic("cache must be initialized with a runtime");
  if (options.RenewCheckInterval <= lib::Duration()) options.RenewCheckInterval = kDefaultRenewCheckInterval;
  if (options.Capacity < 0) options.Capacity = 0;
  std::unique_lock lock(options_mu_);
  options_ = std::move(options);
}

CacheOptions Cache::options() const {
  std::shared_lock lock(options_mu_);
  return options_;
}

lib::Duration Cache::renewCheckInterval() const {
  std::shared_lock lock(options_mu_);
  return options_.RenewCheckInterval;
}

lib::async::Runtime& Cache::runtime() const {
  std::shared_lock lock(options_mu_);
  return *options_.runtime;
}

void Cache::Stop() {
  // Cancel first: the wait ends when done_ is set, so waiting before cancelling could block for
  // good.
  stop_();
  done_.WaitBlocking();
}

size_t Cache::Size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

void Cache::cacheCertificate(Certificate cert) {
  std::unique_lock lock(mu_);
  unsyncedCacheCertificate(std::move(cert));
}

// The caller must hold mu_ exclusively. The hash decides identity: for a repeat, the cached entry
// keeps all its other fields and gains just the tags it lacks.
void Cache::unsyncedCacheCertificate(Certificate cert) {
  if (auto it = cache_.find(cert.hash); it != cache_.end()) {
    Certificate& cached = it->second;
    std::string_view message = "certificate already cached";
    if (!cert.Tags.empty()) {
      for (const std::string& tag : cert.Tags)
        if (std::find(cached.Tags.begin(), cached.Tags.end(), tag) == cached.Tags.end()) cached.Tags.push_back(tag);
      message = "certificate already cached; appended any missing tags to cert";
    }
    logger_.Debug(message, log::Strings("subjects", cert.Names), log::Time("expiration", cert.ExpiresAt()),
                  log::Bool("managed", cert.managed), log::String("issuer_key", cert.issuerKey),
                  log::String("hash", cert.hash), log::Strings("tags", cert.Tags));
    return;
  }

  int capacity = 0;
  {
    std::shared_lock options_lock(options_mu_);
    capacity = options_.Capacity;
  }
  if (capacity > 0 && cache_.size() >= static_cast<size_t>(capacity)) {
    // Evict the first managed certificate at or after a random position;
    // unmanaged ones stay, even past the capacity.
    const size_t start = lib::FastRandN(cache_.size());
    size_t pos = 0;
    // With four entries and start 2, positions 0 and 1 are passed over and the search covers 2 and
    // 3.
    for (auto& [hash, candidate] : cache_) {
      if (pos++ < start || !candidate.managed) continue;
      logger_.Debug("cache full; evicting random certificate", log::Strings("removing_subjects", candidate.Names),
                    log::String("removing_hash", candidate.hash), log::Strings("inserting_subjects", cert.Names),
                    log::String("inserting_hash", cert.hash));
      // A copy, since candidate lives inside the node that removeCertificate erases and then still
      // logs. The break matters too: the loop's iterator is invalid after the erase.
      Certificate evicted = candidate;
      removeCertificate(evicted);
      break;
    }
  }

  // The index is filled while cert still owns its names; the emplace below moves them away.
  for (const std::string& name : cert.Names) cache_index_[name].push_back(cert.hash);
  const std::string hash = cert.hash;
  const Certificate& stored = cache_.emplace(hash, std::move(cert)).first->second;
  logger_.Debug("added certificate to cache", log::Strings("subjects", stored.Names),
                log::Time("expiration", stored.ExpiresAt()), log::Bool("managed", stored.managed),
                log::String("issuer_key", stored.issuerKey), log::String("hash", stored.hash),
                log::Int("cache_size", static_cast<int64_t>(cache_.size())), log::Int("cache_capacity", capacity));
}

// Needs mu_ held exclusively, and cert must not refer into cache_, because it is read again after
// the erase. Names left without hashes are dropped from the index, so a lookup finds either no
// entry or a non-empty list.
void Cache::removeCertificate(const Certificate& cert) {
  for (const std::string& name : cert.Names) {
    auto it = cache_index_.find(name);
    if (it == cache_index_.end()) continue;
    std::erase(it->second, cert.hash);
    if (it->second.empty()) cache_index_.erase(it);
  }
  cache_.erase(cert.hash);
  int capacity = 0;
  {
    std::shared_lock options_lock(options_mu_);
    capacity = options_.Capacity;
  }
  logger_.Debug("removed certificate from cache", log::Strings("subjects", cert.Names),
                log::Time("expiration", cert.ExpiresAt()), log::Bool("managed", cert.managed),
                log::String("issuer_key", cert.issuerKey), log::String("hash", cert.hash),
                log::Int("cache_size", static_cast<int64_t>(cache_.size())), log::Int("cache_capacity", capacity));
}

void Cache::replaceCertificate(const Certificate& old_cert, Certificate new_cert) {
  std::vector<std::string> subjects = new_cert.Names;
  const lib::Time expiration = new_cert.ExpiresAt();
  {
    // Removal and insert share one lock, so no reader sees the gap between them. Removing first
    // also frees a slot: at capacity 2 with two entries, the size goes to 1 and back to 2 without
    // evicting a bystander. If the old certificate is already gone, the new one is still added.
    std::unique_lock lock(mu_);
    if (auto it = cache_.find(old_cert.hash); it != cache_.end()) {
      Certificate cached = it->second;
      removeCertificate(cached);
    }
    unsyncedCacheCertificate(std::move(new_cert));
  }
  logger_.Info("replaced certificate in cache", log::Strings("subjects", subjects),
               log::Time("new_expiration", expiration));
}

void Cache::Remove(std::span<const std::string> hashes) {
  std::unique_lock lock(mu_);
  for (const std::string& hash : hashes) {
    auto it = cache_.find(hash);
    if (it == cache_.end()) continue;
    Certificate cert = it->second;
    removeCertificate(cert);
  }
}

std::vector<Certificate> Cache::getAllMatchingCerts(std::string_view name) const {
  std::shared_lock lock(mu_);
  std::vector<Certificate> out;
  auto it = cache_index_.find(name);
  if (it == cache_index_.end()) return out;
  out.reserve(it->second.size());
  // The find is not checked: it relies on every indexed hash being present in cache_, which
  // inserts and removals maintain under the exclusive lock.
  for (const std::string& hash : it->second) out.push_back(cache_.find(hash)->second);
  return out;
}

std::vector<Certificate> Cache::getAllCerts() const {
  std::shared_lock lock(mu_);
  std::vector<Certificate> out;
  out.reserve(cache_.size());
  for (const auto& [hash, cert] : cache_) out.push_back(cert);
  return out;
}

std::vector<std::string> nameAndWildcards(std::string_view name) {
  std::vector<std::string> forms{std::string(name)};
  std::vector<std::string_view> labels = lib::Split(name, ".");
  // The loop variable is a reference, so earlier labels stay replaced as the loop moves right; n
  // labels give n + 1 forms.
  for (std::string_view& label : labels) {
    label = "*";
    forms.push_back(lib::Join(labels, "."));
  }
  return forms;
}

// The lock is taken anew for each form, so the result is not one snapshot. A certificate naming
// both a.test and *.test appears twice for a.test.
std::vector<Certificate> Cache::AllMatchingCertificates(std::string_view name) const {
  std::vector<Certificate> out;
  for (const std::string& form : nameAndWildcards(name)) {
    std::vector<Certificate> more = getAllMatchingCerts(form);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

Result<std::shared_ptr<Config>> Cache::getConfig(const Certificate& cert) const {
  ConfigGetter getter;
  {
    std::shared_lock lock(options_mu_);
    // The callback is copied so it runs without options_mu_; otherwise one that calls SetOptions
    // would deadlock.
    getter = options_.GetConfigForCert;
  }
  Result<std::shared_ptr<Config>> cfg = getter(cert);
  if (!cfg) return cfg;
  if (!*cfg) return lib::Errorf("no configuration associated with certificate: %v;", cert.Names);
  const Cache* bound = (*cfg)->cache().get();
  if (!bound)
    return lib::Errorf("config returned for certificate %v has nil cache; expected %p (this one)", cert.Names,
                       static_cast<const void*>(this));
  if (bound != this)
    return lib::Errorf("config returned for certificate %v is not nil and points to different cache; got %p, "
                       "expected %p (this one)",
                       cert.Names, static_cast<const void*>(bound), static_cast<const void*>(this));
  return cfg;
}

}  // namespace ferni::morvane
