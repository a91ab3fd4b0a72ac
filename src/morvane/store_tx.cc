#include "morvane/store_tx.h"

#include <optional>

namespace ferni::morvane {
namespace {

struct Stored {
  const std::string* key;
  std::optional<std::string> previous;  // none: the key was absent
};

// Puts the stored keys back as they were, newest first. The ctx may have
// ended (that can be why the store failed), so the rollback does not heed it.
Task<void> rollBack(Ctx ctx, Storage& storage, std::vector<Stored>& stored) {
  Ctx keep = lib::async::WithoutCancel(ctx);
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    if (it->previous) {
      (void)co_await storage.Store(keep, *it->key, std::move(*it->previous));
    } else {
      (void)co_await storage.Delete(keep, *it->key);
    }
  }
}

}  // namespace

Task<Error> storeTx(Ctx ctx, Storage& storage, std::vector<KeyValue> pairs) {
  std::vector<Stored> stored;
  stored.reserve(pairs.size());
  for (KeyValue& pair : pairs) {
    Stored entry{&pair.key, std::nullopt};
    Result<std::string> previous = co_await storage.Load(ctx, pair.key);
    if (previous.ok()) {
      entry.previous = std::move(previous).value();
    } else if (!lib::Is(previous.error(), lib::ErrNotExist())) {
      // Without the old value it could not be restored: stop before touching it.
      co_await rollBack(ctx, storage, stored);
      co_return previous.error();
    }
    if (Error err = co_await storage.Store(ctx, pair.key, std::move(pair.value))) {
      co_await rollBack(ctx, storage, stored);
      co_return err;
    }
    stored.push_back(std::move(entry));
  }
  co_return Error();
}

}  // namespace ferni::morvane
