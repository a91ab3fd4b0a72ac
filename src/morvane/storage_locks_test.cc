/*
 * Exercises the held-lock registry through in-memory storages that record each call. The tests
 * take, release or fail locks, then run CleanUpOwnLocks and compare the calls it made, which shows
 * what the registry still contained. Because the registry is shared by the whole process, the
 * fixture empties it after each test.
 */
#include "morvane/storage_locks.h"

#include <gtest/gtest.h>

#include "morvane/localcache.h"
#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using ::ferni::morvane::testing::LogCapture;
using ::ferni::morvane::testing::MemoryStorage;
using ::ferni::morvane::testing::TaskRunner;
using Calls = std::vector<std::string>;

// Offers TryLock, answering with `free`.
class TryLockStorage : public MemoryStorage, public TryLocker {
 public:
  // Leaves no "TryLock" entry in Calls() and does not touch Locks(), so the tests see only the
  // later Unlock.
  Task<Result<bool>> TryLock(Ctx, std::string name) override {
    if (!free) co_return false;
    Put("lock:" + name, "");
    co_return true;
  }
  // Both bases declare this Unlock; the single override serves calls made through either of them.
  Task<Error> Unlock(Ctx ctx, std::string name) override { return MemoryStorage::Unlock(std::move(ctx), name); }
  bool free = true;
};

// Every test leaves the process-wide registry empty.
class HeldLocksTest : public ::testing::Test {
 protected:
  // run_ still exists while the destructor body runs, so the cleanup task can be run here.
  ~HeldLocksTest() override { run_.Run(CleanUpOwnLocks({}, LogCapture().logger())); }

  // Returns only the calls made during this pass. After Lock a, Lock b and Unlock a, before is 3,
  // so the slice starts at the fourth call, the Unlock of b.
  std::vector<std::string> UnlocksByCleanUp(MemoryStorage& storage) {
    size_t before = storage.Calls().size();
    run_.Run(CleanUpOwnLocks({}, log_.logger()));
    Calls calls = storage.Calls();
    return Calls(calls.begin() + static_cast<ptrdiff_t>(before), calls.end());
  }

  TaskRunner run_;
  LogCapture log_;
};

TEST_F(HeldLocksTest, CleanUpReleasesWhatIsStillHeld) {
  auto storage = std::make_shared<MemoryStorage>();
  ASSERT_FALSE(run_.Run(acquireLock({}, storage, "issue_cert_a")));
  ASSERT_FALSE(run_.Run(acquireLock({}, storage, "issue_cert_b")));
  ASSERT_FALSE(run_.Run(releaseLock({}, storage, "issue_cert_a")));
  EXPECT_EQ(UnlocksByCleanUp(*storage), (Calls{"Unlock issue_cert_b"}));
  // Released locks are forgotten: a second pass has nothing to do.
  EXPECT_EQ(UnlocksByCleanUp(*storage), Calls{});
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(HeldLocksTest, FailuresAreKeptAndLogged) {
  auto storage = std::make_shared<MemoryStorage>();
  storage->Fail("Lock", "never", Error("lock refused"));
  // The refused lock must not be recorded: the pass below unlocks "stuck" alone.
  EXPECT_TRUE(run_.Run(acquireLock({}, storage, "never")));
  ASSERT_FALSE(run_.Run(acquireLock({}, storage, "stuck")));

  storage->Fail("Unlock", "stuck", Error("backend down"));
  // The failed release keeps its record, so the next pass tries again, fails the same way and logs
  // it.
  EXPECT_TRUE(run_.Run(releaseLock({}, storage, "stuck")));
  EXPECT_EQ(UnlocksByCleanUp(*storage), (Calls{"Unlock stuck"}));
  EXPECT_NE(log_.Text().find(R"("msg":"unable to clean up lock in storage backend","storage":"MemoryStorage",)"
                             R"("lock_key":"stuck","error":"backend down")"),
            std::string::npos)
      << log_.Text();

  // Once Unlock works again, the kept record leads to one more attempt, which succeeds and removes
  // it; the last pass finds nothing.
  storage->Heal("Unlock", "stuck");
  EXPECT_EQ(UnlocksByCleanUp(*storage), (Calls{"Unlock stuck"}));
  EXPECT_EQ(UnlocksByCleanUp(*storage), Calls{});
}

TEST_F(HeldLocksTest, ReleaseOutlivesTheCtx) {
  auto storage = std::make_shared<MemoryStorage>();
  ASSERT_FALSE(run_.Run(acquireLock({}, storage, "a")));
  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  cancel();
  ASSERT_FALSE(run_.Run(releaseLock(ctx, storage, "a")));
  // MemoryStorage's Unlock succeeds even with an ended ctx, so a successful release alone would
  // prove nothing. The check is on the ctx that the storage received.
  EXPECT_FALSE(storage->LastCtxDone());
}

TEST_F(HeldLocksTest, SameNameInTwoStorages) {
  auto one = std::make_shared<MemoryStorage>(), two = std::make_shared<MemoryStorage>();
  ASSERT_FALSE(run_.Run(acquireLock({}, one, "storage_clean")));
  ASSERT_FALSE(run_.Run(acquireLock({}, two, "storage_clean")));
  // One pass covers both storages, which is why two is already unlocked below. With the name alone
  // as key, the second acquire would have replaced the record for one, and no Unlock would be seen
  // here.
  EXPECT_EQ(UnlocksByCleanUp(*one), (Calls{"Unlock storage_clean"}));
  EXPECT_TRUE(two->Locks().empty());
}

TEST_F(HeldLocksTest, TryAcquire) {
  auto storage = std::make_shared<TryLockStorage>();
  storage->free = false;
  Result<bool> busy = run_.Run(tryAcquireLock({}, storage, "ari_x"));
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(*busy);
  // The busy lock was never recorded, so cleanup does not release it on behalf of its real holder.
  EXPECT_EQ(UnlocksByCleanUp(*storage), Calls{});

  storage->free = true;
  Result<bool> took = run_.Run(tryAcquireLock({}, storage, "ari_x"));
  ASSERT_TRUE(took.ok());
  EXPECT_TRUE(*took);
  EXPECT_EQ(UnlocksByCleanUp(*storage), (Calls{"Unlock ari_x"}));

  // A cache in front hides TryLock even when the storage behind has it.
  auto cached =
      std::make_shared<LocalCacheStorage>(storage, std::make_shared<MemoryStorage>(), true, lib::log::Logger());
  Result<bool> none = run_.Run(tryAcquireLock({}, cached, "ari_x"));
  ASSERT_FALSE(none.ok());
  // The cast looks at the outermost object, so the message names the cache and not the storage
  // behind it.
  EXPECT_EQ(none.error().message(), "ferni::morvane::LocalCacheStorage does not implement TryLocker");
}

}  // namespace
}  // namespace ferni::morvane
