/*
 * Keeps the storage pointer and the user-agent text behind one mutex, and the ACME agreement flag
 * in an atomic that needs no lock. Getters return copies, so a caller's storage stays alive when
 * another thread replaces the default.
 */
#include "morvane/default_config.h"

#include <atomic>
#include <mutex>

namespace ferni::morvane {

namespace {
std::mutex& defaultsMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Storage>& defaultStorage() {
  // Never deleted, so the pointer outlives other static objects at exit.
  static std::shared_ptr<Storage>* s = new std::shared_ptr<Storage>;
  return *s;
}
std::string& userAgent() {
  static std::string* s = new std::string;
  return *s;
}
std::atomic<bool> default_acme_agreed{false};
}  // namespace

void SetDefaultStorage(std::shared_ptr<Storage> storage) {
  std::lock_guard lock(defaultsMu());
  defaultStorage() = std::move(storage);
}

std::shared_ptr<Storage> DefaultStorage() {
  std::lock_guard lock(defaultsMu());
  return defaultStorage();
}

void SetUserAgent(std::string user_agent) {
  std::lock_guard lock(defaultsMu());
  userAgent() = std::move(user_agent);
}

std::string UserAgent() {
  std::lock_guard lock(defaultsMu());
  return userAgent();
}

void SetDefaultACMEAgreed(bool agreed) { default_acme_agreed.store(agreed); }
bool DefaultACMEAgreed() { return default_acme_agreed.load(); }

}  // namespace ferni::morvane
