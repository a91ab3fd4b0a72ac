#include "morvane/default_config.h"

#include <mutex>

namespace ferni::morvane {

namespace {
std::mutex& defaultsMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Storage>& defaultStorage() {
  static std::shared_ptr<Storage>* s = new std::shared_ptr<Storage>;
  return *s;
}
}  // namespace

void SetDefaultStorage(std::shared_ptr<Storage> storage) {
  std::lock_guard lock(defaultsMu());
  defaultStorage() = std::move(storage);
}

std::shared_ptr<Storage> DefaultStorage() {
  std::lock_guard lock(defaultsMu());
  return defaultStorage();
}

}  // namespace ferni::morvane
