/*
 * Checks the pool's sharing, counting and failure rules, first on one thread and then with
 * overlapping callers. Values that count their own Destruct calls show whether a value was
 * destructed too early, twice or not at all. The overlapping cases hold a construction open with a
 * pair of promises, start a second caller against it and then let the construction succeed or
 * fail. A last test lets many threads load and delete one key at random and checks the totals
 * after they have joined.
 */
#include "ferni/usagepool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace ferni {
namespace {

using namespace std::chrono_literals;

// Counts its Destruct calls instead of releasing anything, and returns the error it was built
// with. The counter is atomic because the threaded test reads it while other threads delete.
class Counted final : public Destructor {
 public:
  explicit Counted(int id = 0, Error err = {}) : id(id), err_(std::move(err)) {}
  Error Destruct() override {
    destructs.fetch_add(1);
    return err_;
  }
  const int id;
  std::atomic<int> destructs{0};

 private:
  Error err_;
};

// Not a Destructor, so the pool's dynamic_cast gives null and the last Delete has nothing to call.
class Plain final : public PoolValue {
 public:
  explicit Plain(int id) : id(id) {}
  const int id;
};

// A Delete that only dropped a reference (or found nothing).
void ExpectNotDeleted(const std::pair<bool, Error>& result) {
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second.ok()) << result.second.message();
}

// Each run of the constructor adds one to calls, so a test can tell a shared value from a newly
// made one. The counter is held by pointer and must outlive the constructor.
UsagePool::Constructor makes(std::shared_ptr<Counted> value, std::atomic<int>* calls) {
  return [value, calls]() -> Result<std::shared_ptr<Destructor>> {
    calls->fetch_add(1);
    return std::shared_ptr<Destructor>(value);
  };
}

TEST(UsagePoolTest, SharesOneValuePerKeyAndDestructsAfterTheLastDelete) {
  UsagePool pool;
  std::atomic<int> calls{0};
  auto value = std::make_shared<Counted>();
  UsagePool::Loaded first = pool.LoadOrNew("k", makes(value, &calls));
  ASSERT_TRUE(first.err.ok());
  EXPECT_FALSE(first.loaded);
  // This constructor would give a different object; getting the first value back with calls still
  // at 1 shows that it did not run.
  UsagePool::Loaded second = pool.LoadOrNew("k", makes(std::make_shared<Counted>(), &calls));
  EXPECT_TRUE(second.loaded);
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(pool.References("k"), std::make_pair(int32_t{2}, true));

  ExpectNotDeleted(pool.Delete("k"));
  EXPECT_EQ(value->destructs.load(), 0);
  auto [deleted, err] = pool.Delete("k");
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(value->destructs.load(), 1);
  EXPECT_EQ(pool.References("k"), std::make_pair(int32_t{0}, false));
  // The key is gone by now: a Delete of an absent key reports false without an error and does not
  // panic.
  ExpectNotDeleted(pool.Delete("k"));

  // The key comes back with a new value.
  UsagePool::Loaded third = pool.LoadOrNew("k", makes(std::make_shared<Counted>(7), &calls));
  EXPECT_FALSE(third.loaded);
  EXPECT_EQ(std::static_pointer_cast<Counted>(third.value)->id, 7);
  EXPECT_TRUE(pool.Delete("k").first);
}

TEST(UsagePoolTest, DeleteGivesTheDestructError) {
  UsagePool pool;
  std::atomic<int> calls{0};
  ASSERT_TRUE(pool.LoadOrNew("k", makes(std::make_shared<Counted>(0, Error("close failed")), &calls)).err.ok());
  // A failing Destruct does not keep the key: the entry leaves the map before Destruct runs, so
  // deleted is true along with the error.
  auto [deleted, err] = pool.Delete("k");
  EXPECT_TRUE(deleted);
  EXPECT_EQ(err.message(), "close failed");
  EXPECT_FALSE(pool.References("k").second);
}

// A constructor that waits until released, then succeeds or fails.
struct GatedConstructor {
  // A promise can be set, and its future taken, only once, so one gate serves a single
  // construction. The test waits on started to be sure that the entry is in the map and locked
  // before a second caller comes.
  std::promise<void> started;
  std::promise<Error> release;
  std::shared_ptr<Counted> value = std::make_shared<Counted>(1);

  // The constructor refers to this gate, which must therefore outlive the call to LoadOrNew.
  UsagePool::Constructor fn() {
    return [this]() -> Result<std::shared_ptr<Destructor>> {
      started.set_value();
      Error err = release.get_future().get();
      if (err) return err;
      return std::shared_ptr<Destructor>(value);
    };
  }
};

TEST(UsagePoolTest, WaitersShareTheConstructionInProgress) {
  UsagePool pool;
  GatedConstructor gate;
  auto constructing = std::async(std::launch::async, [&] { return pool.LoadOrNew("k", gate.fn()); });
  gate.started.get_future().wait();
  std::atomic<int> calls{0};
  auto waiting = std::async(std::launch::async, [&] { return pool.LoadOrNew("k", makes(nullptr, &calls)); });
  // Other keys are not held up meanwhile.
  EXPECT_FALSE(pool.LoadOrNew("other", makes(std::make_shared<Counted>(), &calls)).loaded);
  // The one call is that of "other"; the waiter's constructor shares this counter and has not run.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  gate.release.set_value(Error());

  UsagePool::Loaded a = constructing.get(), b = waiting.get();
  EXPECT_FALSE(a.loaded);
  EXPECT_TRUE(b.loaded);
  EXPECT_EQ(a.value, gate.value);
  EXPECT_EQ(b.value, gate.value);
  // The constructing caller and the waiter hold one reference each.
  EXPECT_EQ(pool.References("k").first, 2);
}

TEST(UsagePoolTest, WaitersShareAFailedConstruction) {
  UsagePool pool;
  GatedConstructor gate;
  auto constructing = std::async(std::launch::async, [&] { return pool.LoadOrNew("k", gate.fn()); });
  gate.started.get_future().wait();
  std::atomic<int> calls{0};
  auto waiting = std::async(std::launch::async, [&] { return pool.LoadOrNew("k", makes(nullptr, &calls)); });
  std::this_thread::sleep_for(20ms);  // let it queue up behind the construction
  gate.release.set_value(Error("bind failed"));

  UsagePool::Loaded a = constructing.get(), b = waiting.get();
  EXPECT_FALSE(a.loaded);
  EXPECT_EQ(a.err.message(), "bind failed");
  EXPECT_EQ(a.value, nullptr);
  // The waiter either queued behind the failure or came after it.
  if (b.loaded) {
    EXPECT_EQ(b.err.message(), "bind failed");
    EXPECT_FALSE(pool.References("k").second);
  } else {
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(pool.Delete("k").first);
  }
  // Next time the constructor runs again.
  auto again = std::make_shared<Counted>(2);
  UsagePool::Loaded c = pool.LoadOrNew("k", makes(again, &calls));
  EXPECT_FALSE(c.loaded);
  EXPECT_EQ(c.value, again);
  // The new entry starts at one: the references to the failed entry do not carry over.
  EXPECT_EQ(pool.References("k").first, 1);
}

TEST(UsagePoolTest, LoadOrStoreKeepsTheStoredValue) {
  UsagePool pool;
  auto stored = std::make_shared<Plain>(1);
  std::weak_ptr<Plain> watch = stored;
  auto [value, loaded] = pool.LoadOrStore("k", stored);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(value, stored);
  // The test gives up its own pointers, here and before the deletes, so that the pool is the last
  // owner and the weak pointer can show when it lets go.
  stored.reset();
  std::tie(value, loaded) = pool.LoadOrStore("k", std::make_shared<Plain>(2));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(std::static_pointer_cast<Plain>(value)->id, 1);
  EXPECT_EQ(pool.References("k").first, 2);
  value.reset();

  ExpectNotDeleted(pool.Delete("k"));
  auto [deleted, err] = pool.Delete("k");
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(err.ok());
  // A value that is no Destructor is simply dropped.
  EXPECT_TRUE(watch.expired());

  // A Destructor stored this way is destructed like any other.
  auto counted = std::make_shared<Counted>();
  pool.LoadOrStore("d", counted);
  EXPECT_TRUE(pool.Delete("d").first);
  EXPECT_EQ(counted->destructs.load(), 1);
}

TEST(UsagePoolTest, LoadOrStoreTakesThePlaceOfAFailedConstruction) {
  UsagePool pool;
  GatedConstructor gate;
  auto constructing = std::async(std::launch::async, [&] { return pool.LoadOrNew("k", gate.fn()); });
  gate.started.get_future().wait();
  // Normally this call waits on the entry lock, sees the error and goes round its loop to store
  // its own value. If it starts late it finds the key absent and stores at once; the checks below
  // hold in both cases.
  auto storing = std::async(std::launch::async, [&] { return pool.LoadOrStore("k", std::make_shared<Plain>(3)); });
  std::this_thread::sleep_for(20ms);
  gate.release.set_value(Error("failed"));
  EXPECT_EQ(constructing.get().err.message(), "failed");
  auto [value, loaded] = storing.get();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(std::static_pointer_cast<Plain>(value)->id, 3);
  // A count of 1 also shows that the failing caller's clean-up left the replacement entry alone.
  EXPECT_EQ(pool.References("k"), std::make_pair(int32_t{1}, true));
}

TEST(UsagePoolTest, RangeSkipsFailedEntriesAndStopsEarly) {
  UsagePool pool;
  for (const char* key : {"a", "b", "c"}) pool.LoadOrStore(key, std::make_shared<Plain>(0));
  GatedConstructor gate;
  auto constructing = std::async(std::launch::async, [&] { return pool.LoadOrNew("failing", gate.fn()); });
  gate.started.get_future().wait();
  // Range blocks on the entry under construction while it holds the pool's read lock. Once the
  // gate opens, the failing caller sets the error and frees the entry, Range skips it, and only
  // then can the caller erase the key.
  auto ranging = std::async(std::launch::async, [&] {
    std::set<std::string> seen;
    pool.Range([&](std::string_view key, const std::shared_ptr<PoolValue>& value) {
      EXPECT_NE(value, nullptr);
      seen.emplace(key);
      return true;
    });
    return seen;
  });
  std::this_thread::sleep_for(20ms);
  gate.release.set_value(Error("failed"));
  EXPECT_EQ(ranging.get(), (std::set<std::string>{"a", "b", "c"}));
  // Waits until the failed entry has been erased, so the second Range sees just the three stored
  // values.
  constructing.get();

  int visits = 0;
  pool.Range([&](std::string_view, const std::shared_ptr<PoolValue>&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

TEST(UsagePoolTest, ConcurrentUsersOfOneKey) {
  UsagePool pool;
  std::atomic<int> constructed{0};
  std::mutex made_mu;
  std::vector<std::shared_ptr<Counted>> made;
  std::atomic<int> failures{0};
  constexpr int kThreads = 8, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread number, so each thread draws the same numbers in every run, though
      // the interleaving differs.
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        // True for about one round in 16, but it matters only when this thread's constructor is
        // the one that runs.
        const bool fail = rng() % 16 == 0;
        UsagePool::Loaded got = pool.LoadOrNew("k", [&]() -> Result<std::shared_ptr<Destructor>> {
          if (fail) return Error("failed");
          auto value = std::make_shared<Counted>(constructed.fetch_add(1));
          std::lock_guard lock(made_mu);
          made.push_back(value);
          return std::shared_ptr<Destructor>(value);
        });
        if (got.err) {
          failures.fetch_add(1);
          continue;  // the reference went with the failed entry
        }
        // A value in use is never destructed under its users.
        EXPECT_EQ(std::static_pointer_cast<Counted>(got.value)->destructs.load(), 0);
        // In about a quarter of the rounds another thread gets a chance to run between this load
        // and its Delete.
        if (rng() % 4 == 0) std::this_thread::yield();
        pool.Delete("k");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every successful load was matched by a Delete, so no entry may remain once the threads have
  // joined.
  EXPECT_FALSE(pool.References("k").second);
  ASSERT_EQ(made.size(), static_cast<size_t>(constructed.load()));
  EXPECT_GT(constructed.load(), 0);
  // Zero would mean a value that was lost, two a value whose count reached zero twice.
  for (const auto& value : made) EXPECT_EQ(value->destructs.load(), 1);
}

}  // namespace
}  // namespace ferni
