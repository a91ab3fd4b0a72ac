/*
 * Runs the locks of FileStorage against real lock files in a temporary folder and the real clock.
 * The fixture runs each lock call to its end on a TaskRunner, whose runtime goes on refreshing
 * held locks in the background between calls. Other processes are played by lock files written by
 * hand with a foreign holder or with broken content. Many checks depend on elapsed time, so the
 * shortened timings, the ages given to files and the sleeps have to be changed together.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/timer.h"
#include "lib/base/files.h"
#include "lib/time/clock.h"
#include "morvane/filestorage.h"
#include "morvane/lock_file.h"
#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using ::ferni::morvane::testing::ScopedDefaultLogCapture;
using ::ferni::morvane::testing::TaskRunner;
using std::chrono::steady_clock;

LockFileTimings QuickTimings() {
  LockFileTimings t;
  t.refresh_interval = 100 * lib::kMillisecond;
  // Far above the refresh interval, so that a busy machine (parallel and
  // sanitizer test runs) does not make a live holder's lock look stale.
  t.stale_after = 1500 * lib::kMillisecond;
  // TryLock pauses after each of its two attempts, so a held lock costs at least 100 ms, the bound
  // checked in LockIsExclusiveUntilUnlocked.
  t.poll_interval = 50 * lib::kMillisecond;
  t.unreadable_pause = 20 * lib::kMillisecond;
  return t;
}

class FileStorageLockTest : public ::testing::Test {
 protected:
  FileStorageLockTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-locks-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the writable buffer of a non-const
    // string.
    root_ = mkdtemp(tmpl.data());
    storage_.Path = root_;
    storage_.lock_timings = QuickTimings();
  }
  ~FileStorageLockTest() override {
    // The runtime stops before the folder goes, so that no refresh task is still working on lock
    // files during the removal.
    run_.runtime().Stop();
    run_.runtime().Join();
    std::filesystem::remove_all(root_);
  }

  std::string LockPath(const std::string& name) { return *storage_.LockFilename(name); }
  Result<bool> TryLock(const std::string& name, Ctx ctx = {}) { return run_.Run(storage_.TryLock(ctx, name)); }
  Error Lock(const std::string& name, Ctx ctx = {}) { return run_.Run(storage_.Lock(ctx, name)); }
  Error Unlock(const std::string& name) { return run_.Run(storage_.Unlock({}, name)); }

  // A lock file of another holder, last updated `age` ago.
  void PutForeignLock(const std::string& name, lib::Duration age, const std::string& holder = "someone-else") {
    detail::LockMeta meta;
    // Created is one second before updated: an age of 2 seconds gives a lock made 3 seconds ago
    // and refreshed 2 seconds ago.
    meta.created = lib::Now().Add(-age - lib::kSecond).Local();
    meta.updated = lib::Now().Add(-age).Local();
    meta.holder = holder;
    PutLockFile(name, detail::encodeLockMeta(meta));
  }
  void PutLockFile(const std::string& name, const std::string& content) {
    ASSERT_FALSE(lib::MkdirAll(root_ + "/locks", 0700));
    ASSERT_FALSE(lib::WriteFile(LockPath(name), content, 0644));
  }
  void AgeFile(const std::string& path, lib::Duration age) {
    lib::Time then = lib::Now().Add(-age);
    // Fractions of a second are dropped, so a file can look up to a second older than asked, but
    // not younger.
    struct timespec times[2] = {{then.Unix(), 0}, {then.Unix(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  detail::LockMeta ReadLock(const std::string& name) {
    detail::LockMeta meta;
    Result<std::string> content = lib::ReadFile(LockPath(name), 4096);
    EXPECT_TRUE(content.ok()) << content.error().message();
    if (content.ok()) {
      // A failed read or decode marks the test as failed but doesn't end it; the caller then gets
      // whatever meta holds.
      EXPECT_FALSE(detail::decodeLockMeta(*content, meta)) << *content;
    }
    return meta;
  }

  TaskRunner run_;
  std::string root_;
  FileStorage storage_;
};

TEST_F(FileStorageLockTest, LockIsExclusiveUntilUnlocked) {
  // The mode checks below depend on the process umask. Under 077, for example, a file created with
  // 0644 would end up as 0600.
  umask(022);
  ASSERT_FALSE(Lock("issue_cert_A.test"));
  const std::string path = LockPath("issue_cert_A.test");
  EXPECT_EQ(path, root_ + "/locks/issue_cert_a.test.lock");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((root_ + "/locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  detail::LockMeta meta = ReadLock("issue_cert_A.test");
  // Both times come from one clock reading, and the first refresh is due only 100 ms after
  // creation, so this read must come soon after Lock.
  EXPECT_EQ(meta.created, meta.updated);
  EXPECT_FALSE(meta.holder.empty());

  // Another task waits out two polls and gives up without error.
  auto begin = steady_clock::now();
  // The lock is not reentrant: the same process and the same storage value are turned away like a
  // stranger.
  Result<bool> second = TryLock("issue_cert_A.test");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_GE(steady_clock::now() - begin, std::chrono::milliseconds(100));

  ASSERT_FALSE(Unlock("issue_cert_A.test"));
  EXPECT_FALSE(lib::FileExists(path));
  // The first Unlock made the process forget its hold, so this one looks for the file and reports
  // it as missing.
  Error again = Unlock("issue_cert_A.test");
  EXPECT_TRUE(lib::Is(again, lib::ErrNotExist())) << again.message();
  Result<bool> third = TryLock("issue_cert_A.test");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
  ASSERT_FALSE(Unlock("issue_cert_A.test"));
}

TEST_F(FileStorageLockTest, HolderKeepsLockFreshAndStopsAtUnlock) {
  ASSERT_FALSE(Lock("renew"));
  const lib::Time created = ReadLock("renew").created;
  // Well past the stale age, the lock is still live.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  detail::LockMeta meta = ReadLock("renew");
  EXPECT_EQ(meta.created, created);
  EXPECT_GT(meta.updated, created);
  // Five refresh intervals of slack for a busy machine, yet far below the 2 seconds slept, so the
  // time must come from a recent refresh.
  EXPECT_LT(lib::Since(meta.updated), 500 * lib::kMillisecond);
  Result<bool> other = TryLock("renew");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);

  ASSERT_FALSE(Unlock("renew"));
  // A new holder's file made right after is not touched by the old refresh.
  PutForeignLock("renew", lib::Duration());
  const std::string before = *lib::ReadFile(LockPath("renew"), 4096);
  // Long enough for three refreshes of 100 ms, had the old task gone on.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(*lib::ReadFile(LockPath("renew"), 4096), before);
}

TEST_F(FileStorageLockTest, StaleLockIsTakenOver) {
  ScopedDefaultLogCapture log;
  storage_.lock_timings = LockFileTimings();  // the real ten seconds
  // Keeps the attempt on the young lock to about 100 ms instead of two pauses of a second.
  storage_.lock_timings.poll_interval = 50 * lib::kMillisecond;

  // 9 and 11 seconds lie on either side of the default stale age of 10 seconds.
  PutForeignLock("issue_cert_a", 9 * lib::kSecond);
  Result<bool> young = TryLock("issue_cert_a");
  ASSERT_TRUE(young.ok());
  EXPECT_FALSE(*young);

  PutForeignLock("issue_cert_a", 11 * lib::kSecond);
  auto begin = steady_clock::now();
  ASSERT_FALSE(Lock("issue_cert_a"));
  // Removing a stale file is followed by a retry without a pause, so the take-over doesn't wait
  // out any stale age.
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_NE(ReadLock("issue_cert_a").holder, "someone-else");
  EXPECT_NE(log.Text().find("Lock for 'issue_cert_a' is stale"), std::string::npos) << log.Text();
  ASSERT_FALSE(Unlock("issue_cert_a"));

  // Without any time in it the lock is abandoned too.
  PutLockFile("zero", "{}\n");
  // Two attempts are just enough: the first removes the abandoned file, the second creates a new
  // one.
  Result<bool> zero = TryLock("zero");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(*zero);
  ASSERT_FALSE(Unlock("zero"));
}

TEST_F(FileStorageLockTest, UnreadableLockFileIsJudgedByItsAge) {
  ScopedDefaultLogCapture log;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"cut_off", "{\"created\":\"2024-01-02T03:04:05.123+01:00\",\"upd"},
      {"garbage", "not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh: maybe a writer halfway through; wait for it, without failing.
    PutLockFile(c.name, c.content);
    Result<bool> fresh = TryLock(c.name);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    EXPECT_FALSE(*fresh);
    // Old: its writer died long ago.
    AgeFile(LockPath(c.name), 3 * lib::kSecond);
    // The content is unchanged and only the file's times moved, so its age of at least 3 seconds,
    // against a limit of 1.5, is what frees the lock.
    Result<bool> old = TryLock(c.name);
    ASSERT_TRUE(old.ok()) << old.error().message();
    EXPECT_TRUE(*old);
    ASSERT_FALSE(Unlock(c.name));
  }
  // Looked for after the loop because the cases share one log capture.
  EXPECT_NE(log.Text().find("Empty lockfile"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("Unreadable lockfile"), std::string::npos) << log.Text();
}

TEST_F(FileStorageLockTest, EndedCtxStillTakesAFreeLock) {
  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  cancel();
  // Creating the file doesn't consult the ctx, and the refresh runs on a background ctx of its
  // own, so the lock is also kept fresh.
  ASSERT_FALSE(Lock("free", ctx));
  // A held lock makes it give up at the first pause.
  Error busy = run_.Run(storage_.Lock(ctx, "free"));
  EXPECT_TRUE(lib::Is(busy, lib::ErrCanceled())) << busy.message();
  ASSERT_FALSE(Unlock("free"));

  // Leaves time for a few polls of 50 ms, so the wait ends in a pause with the deadline error
  // rather than a cancellation.
  auto [timed, cancel_timed] = lib::async::WithTimeout(lib::async::Background(), std::chrono::milliseconds(150));
  ASSERT_FALSE(Lock("held"));
  Error late = Lock("held", timed);
  EXPECT_TRUE(lib::Is(late, lib::ErrDeadlineExceeded())) << late.message();
  ASSERT_FALSE(Unlock("held"));
  cancel_timed();
}

TEST_F(FileStorageLockTest, UnlockLeavesOtherHoldersAlone) {
  // Never held here.
  PutForeignLock("theirs", lib::Duration());
  Error err = Unlock("theirs");
  // The process has no record of holding this lock, so Unlock fails without trying to remove the
  // file.
  EXPECT_TRUE(err);
  EXPECT_TRUE(lib::FileExists(LockPath("theirs")));

  // Held here, then taken over by another process while this one stalled:
  // the refresh stops and the release leaves the new holder's file.
  ASSERT_FALSE(Lock("mine"));
  PutForeignLock("mine", lib::Duration(), "new-holder");
  // Several refresh intervals pass. The refresh compares holder tokens, finds "new-holder" and
  // ends without rewriting the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadLock("mine").holder, "new-holder");
  err = Unlock("mine");
  // The process still has its own token on record, so Unlock gets as far as comparing it with the
  // file, and the mismatch gives this error.
  EXPECT_TRUE(lib::Is(err, detail::ErrLockHeldByOther())) << err.message();
  EXPECT_TRUE(lib::FileExists(LockPath("mine")));
}

TEST_F(FileStorageLockTest, ContendersOnAStaleLockGetItOneAtATime) {
  constexpr int kRounds = 4, kTasks = 12;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    // 2 seconds is past the stale age of 1.5, so all tasks start by competing for the take-over,
    // not only for a free lock.
    PutForeignLock("contended", 2 * lib::kSecond);
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::future<Error>> results;
    for (int i = 0; i < kTasks; i++) {
      // Each task uses its own FileStorage value, as separate configurations do.
      results.push_back(lib::async::SpawnFuture(
          run_.runtime().NextLoop().Executor(), testing::Coro([&]() -> Task<Error> {
            FileStorage storage(root_);
            storage.lock_timings = QuickTimings();
            if (Error err = co_await storage.Lock({}, "contended")) co_return err;
            int now = ++inside;
            int seen = most.load();
            // Raises most to now unless it is already as high. A failed exchange reloads seen, so
            // a higher count from another thread is not overwritten.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Staying inside for a while gives a second holder the chance to overlap and push most
            // to 2.
            co_await lib::async::Sleep({}, std::chrono::milliseconds(10));
            // Has to come before Unlock: the next holder could otherwise enter while this one is
            // still counted, and most would reach 2 with a working lock.
            --inside;
            ++done;
            co_return co_await storage.Unlock({}, "contended");
          })));
    }
    // Waits for every task before the round's counters, which the tasks hold by reference, go out
    // of scope. An ASSERT here could return early with tasks still running.
    for (auto& r : results) {
      Error err = r.get();
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(most.load(), 1);
  }
}

}  // namespace
}  // namespace ferni::morvane
