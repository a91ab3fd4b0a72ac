/*
 * Checks that storeTx either stores all its pairs or leaves the storage with its earlier contents.
 * Failures are injected into single Load or Store calls, or caused by cancelling the ctx midway.
 * The tests then compare the remaining values and, for failed stores, the exact undo calls.
 */
#include "morvane/store_tx.h"

#include <gtest/gtest.h>

#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using ::ferni::morvane::testing::MemoryStorage;
using ::ferni::morvane::testing::TaskRunner;
using Values = std::map<std::string, std::string>;

class StoreTxTest : public ::testing::Test {
 protected:
  // Returns an empty error on success, so ASSERT_FALSE on it means that everything was stored.
  Error StoreAll() {
    return run_.Run(storeTx({}, storage_, {{"a.crt", "new crt"}, {"a.key", "new key"}, {"a.json", "new meta"}}));
  }

  TaskRunner run_;
  MemoryStorage storage_;
};

TEST_F(StoreTxTest, StoresEveryPairInOrder) {
  ASSERT_FALSE(StoreAll());
  EXPECT_EQ(storage_.Values(), (Values{{"a.crt", "new crt"}, {"a.key", "new key"}, {"a.json", "new meta"}}));
}

TEST_F(StoreTxTest, FailureUndoesWhatWasStored) {
  struct Case {
    const char* failing;
    Values before;
    std::vector<std::string> undo_calls;  // after the failed store
  } cases[] = {
      // Nothing stored yet: nothing to undo.
      {"a.crt", {}, {}},
      // New keys are deleted again, newest first.
      {"a.json", {}, {"Delete a.key", "Delete a.crt"}},
      // Keys that held a value get it back: a renewal that fails halfway
      // leaves the old certificate beside its own key.
      {"a.json",
       {{"a.crt", "old crt"}, {"a.key", "old key"}, {"a.json", "old meta"}},
       {"Store a.key", "Store a.crt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    MemoryStorage storage;
    // Put is not recorded as a call, so the setup does not show up in Calls().
    for (const auto& [k, v] : c.before) storage.Put(k, v);
    storage.Fail("Store", c.failing, Error("disk full"));
    Error err = run_.Run(storeTx({}, storage, {{"a.crt", "new crt"}, {"a.key", "new key"}, {"a.json", "new meta"}}));
    EXPECT_EQ(err.message(), "disk full");
    EXPECT_EQ(storage.Values(), c.before);
    std::vector<std::string> calls = storage.Calls();
    // The storage records a call before failing it, so the failed Store is in the list and what
    // follows it is the rollback. When a.json fails on an empty storage, the rest is Delete a.key,
    // then Delete a.crt.
    auto failed = std::find(calls.begin(), calls.end(), std::string("Store ") + c.failing);
    ASSERT_NE(failed, calls.end());
    EXPECT_EQ(std::vector<std::string>(failed + 1, calls.end()), c.undo_calls);
  }
}

TEST_F(StoreTxTest, UnreadableOldValueStopsBeforeOverwritingIt) {
  storage_.Put("a.crt", "old crt");
  storage_.Put("a.key", "old key");
  // a.crt has been overwritten by the time this Load fails, so the old value seen below comes from
  // the rollback. The error is not a not-exist one, so a.key is not taken for a new key and is
  // never written.
  storage_.Fail("Load", "a.key", Error("i/o error"));
  Error err = StoreAll();
  EXPECT_EQ(err.message(), "i/o error");
  EXPECT_EQ(storage_.Values(), (Values{{"a.crt", "old crt"}, {"a.key", "old key"}}));
}

TEST_F(StoreTxTest, RollbackOutlivesTheCtx) {
  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  storage_.Put("a.crt", "old crt");
  // Cancelled halfway: the second store fails for it.
  storage_.on_call = [cancel = cancel](const std::string& call) {
    // The hook runs before Store looks at its ctx, so this very call already fails as cancelled.
    // Restoring a.crt then works only because the rollback uses a ctx that ignores the
    // cancellation.
    if (call == "Store a.key") cancel();
  };
  Error err = run_.Run(storeTx(ctx, storage_, {{"a.crt", "new crt"}, {"a.key", "new key"}}));
  EXPECT_TRUE(lib::Is(err, lib::ErrCanceled()));
  EXPECT_EQ(storage_.Values(), (Values{{"a.crt", "old crt"}}));
}

}  // namespace
}  // namespace ferni::morvane
