// A storage with a local cache in front: values read from or written to the
// main storage are copied into the local one, which can also serve reads
// first. Failures of the local cache never fail an operation; they are
// logged as warnings (absence silently).
#pragma once

#include <memory>

#include "lib/log/logger.h"
#include "morvane/storage.h"

namespace ferni::morvane {

// It offers the eight storage operations only: locks always go to the main
// storage, and neither TryLock nor lease renewal is passed through.
class LocalCacheStorage final : public Storage {
 public:
  LocalCacheStorage(std::shared_ptr<Storage> main, std::shared_ptr<Storage> local, bool read_local,
                    lib::log::Logger logger)
      : storage_(std::move(main)), local_(std::move(local)), read_local_(read_local), logger_(std::move(logger)) {}

  Task<Error> Delete(Ctx ctx, std::string key) override;
  Task<bool> Exists(Ctx ctx, std::string key) override { return storage_->Exists(std::move(ctx), std::move(key)); }
  Task<Result<std::vector<std::string>>> List(Ctx ctx, std::string prefix, bool recursive) override {
    return storage_->List(std::move(ctx), std::move(prefix), recursive);
  }
  Task<Result<std::string>> Load(Ctx ctx, std::string key) override;
  Task<Error> Lock(Ctx ctx, std::string name) override { return storage_->Lock(std::move(ctx), std::move(name)); }
  Task<Result<KeyInfo>> Stat(Ctx ctx, std::string key) override {
    return storage_->Stat(std::move(ctx), std::move(key));
  }
  Task<Error> Store(Ctx ctx, std::string key, std::string value) override;
  Task<Error> Unlock(Ctx ctx, std::string name) override { return storage_->Unlock(std::move(ctx), std::move(name)); }

  std::string String() const override { return storage_->String(); }

  const std::shared_ptr<Storage>& main() const { return storage_; }
  const std::shared_ptr<Storage>& local() const { return local_; }

 private:
  Task<void> storeLocal(Ctx ctx, std::string key, std::string value);

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<Storage> local_;
  bool read_local_;
  lib::log::Logger logger_;
};

}  // namespace ferni::morvane
