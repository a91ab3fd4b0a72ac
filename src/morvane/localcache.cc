/*
 * Keeps a local copy in step with the main storage, whose result decides every store and delete.
 * Writes go to the main storage first, so a value it refused never enters the cache through this
 * class.
 */
#include "morvane/localcache.h"

namespace ferni::morvane {

Task<Result<std::string>> LocalCacheStorage::Load(Ctx ctx, std::string key) {
  if (read_local_) {
    Result<std::string> cached = co_await local_->Load(ctx, key);
    if (cached.ok()) co_return cached;
    // Plain absence is the normal cache miss and stays quiet; either way the main storage is asked
    // next.
    if (!lib::Is(cached.error(), lib::ErrNotExist())) {
      logger_.Warn("loading from local cache; falling back to storage", lib::log::String("key", key),
                   lib::log::Err(cached.error()));
    }
  }
  Result<std::string> value = co_await storage_->Load(ctx, key);
  if (!value.ok()) co_return value;
  co_await storeLocal(ctx, key, *value);
  co_return value;
}

Task<Error> LocalCacheStorage::Store(Ctx ctx, std::string key, std::string value) {
  if (Error err = co_await storage_->Store(ctx, key, value)) co_return err;
  co_await storeLocal(ctx, std::move(key), std::move(value));
  co_return Error();
}

Task<void> LocalCacheStorage::storeLocal(Ctx ctx, std::string key, std::string value) {
  if (Error err = co_await local_->Store(ctx, key, std::move(value))) {
    logger_.Warn("storing in local cache", lib::log::String("key", key), lib::log::Err(err));
  }
}

Task<Error> LocalCacheStorage::Delete(Ctx ctx, std::string key) {
  Error err = co_await storage_->Delete(ctx, key);
  // Runs even when the main delete failed, so the cache stops serving the key; err is still what
  // the caller gets.
  if (Error local = co_await local_->Delete(ctx, key); local && !lib::Is(local, lib::ErrNotExist())) {
    logger_.Warn("deleting from local cache", lib::log::String("key", key), lib::log::Err(local));
  }
  co_return err;
}

}  // namespace ferni::morvane
