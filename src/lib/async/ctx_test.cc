/*
 * Builds small trees of ctxs and checks when they end, with which error and cause, and which
 * values they show. An ending starts at a cancel function or a deadline and travels down through
 * the children and callbacks listed on a cancel state; value lookups climb the other way, from a
 * ctx to its ancestors. Cancelling does its walk on the calling thread, so results are asserted
 * right after the call, while deadlines still ahead are polled for with Eventually. Later tests
 * cover callback ownership, reuse of a scope, and cancelling that races with children being made
 * and dropped.
 */
#include "lib/async/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/test_util.h"

namespace ferni::lib::async {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Lookup compares key addresses, so kUser and kOtherUser stay distinct although both carry a
// std::string.
const Key<std::string> kUser("user");
const Key<std::string> kOtherUser("other user");
const Key<int> kCount("count");

TEST(CtxTest, BackgroundNeverEnds) {
  Ctx ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_TRUE(ctx.Cause().ok());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_EQ(ctx.Value(kUser), nullptr);
  bool ran = false;
  // Background has no node, so AfterFunc drops the callback and returns an empty handle, whose
  // Stop() gives false.
  AfterFuncHandle h = AfterFunc(ctx, [&] { ran = true; });
  EXPECT_FALSE(h.Stop());
  EXPECT_FALSE(ran);
}

TEST(CtxTest, CancelEndsTheCtxAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value link points at the cancel state of the ctx it is made from, so grandchild ends in the
  // same instant as child, without a list entry of its own.
  Ctx grandchild = WithValue(child, kCount, 1);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  EXPECT_TRUE(Is(sibling.Cause(), ErrCanceled()));
}

TEST(CtxTest, CauseIsKeptAndTheFirstCancelWins) {
  const Error shutdown("shutting down");
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel(shutdown);
  // The first call has already set the done flag, so this one returns before it can overwrite the
  // stored cause.
  cancel(Error("later"));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(parent.Cause(), shutdown));
  EXPECT_TRUE(Is(child.Cause(), shutdown));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));

  // A child made after the parent ended starts out ended, with the same cause.
  auto [late, cancel_late] = WithCancel(parent);
  // Attaching to an ended parent copies its error and cause and ends the new state before
  // WithCancel returns, so no wait is needed.
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Cause(), shutdown));
}

TEST(CtxTest, DeadlinePassing) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  auto [child, cancel_child] = WithCancel(ctx);
  // The child copies the deadline but is not scheduled itself; it ends when the deadline thread
  // ends ctx and walks its list.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Waiting for the child is enough for both: ctx is marked done before the walk reaches its
  // children.
  ASSERT_TRUE(Eventually([&] { return child.Done(); }));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(child.Cause(), ErrDeadlineExceeded()));
}


TEST(CtxTest, DeadlinesKeepTheirTimeWhateverWasScheduledBefore) {
  // Each round: a far deadline that is cancelled (the set then refills from
  // empty), then a near one, which must not wait for the far one's wake-up.
  for (int round = 0; round < 3; ++round) {
    auto [far, cancel_far] = WithTimeout(Background(), 10s);
    // Cancelling takes the far deadline out of the set without waking the deadline thread, whose
    // planned wake-up may still be far off. The near deadline must therefore move that plan
    // forward and notify.
    cancel_far();
    const auto start = Clock::now();
    auto [near, cancel_near] = WithTimeout(Background(), 30ms);
    ASSERT_TRUE(Eventually([&] { return near.Done(); }));
    // The bound leaves ample slack over 30 ms, yet stays below the 1 s the thread lingers on an
    // empty set and far below the 10 s deadline.
    EXPECT_LT(Clock::now() - start, 800ms) << "round " << round;
  }
}
TEST(CtxTest, DeadlineRules) {
  // Already passed: ended at once.
  auto [past, c1] = WithDeadline(Background(), Clock::now() - 1s);
  // A deadline in the past is ended inside WithDeadline and never reaches the scheduler, hence no
  // polling.
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded()));

  // A later deadline than the parent's keeps the parent's.
  auto [parent, c2] = WithTimeout(Background(), 1h);
  // Two hours is later than the parent's one hour, so WithDeadline falls back to WithCancel, which
  // takes over the parent's deadline.
  auto [later, c3] = WithTimeout(parent, 2h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [sooner, c4] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // Cancelling before the deadline reports cancellation, not the deadline.
  c4();
  EXPECT_TRUE(Is(sooner.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Done());
}

TEST(CtxTest, ValuesAreSeenDownwardsOnly) {
  auto [base, cancel] = WithCancel(Background());
  Ctx with_user = WithValue(base, kUser, std::string("ana"));
  Ctx with_count = WithValue(with_user, kCount, 7);
  // The lookup starts at the newest link, so shadowed finds "bo" first; with_count does not have
  // that link in its chain and still sees "ana".
  Ctx shadowed = WithValue(with_count, kUser, std::string("bo"));

  EXPECT_EQ(base.Value(kUser), nullptr);
  ASSERT_NE(with_count.Value(kUser), nullptr);
  EXPECT_EQ(*with_count.Value(kUser), "ana");
  EXPECT_EQ(*with_count.Value(kCount), 7);
  EXPECT_EQ(with_user.Value(kCount), nullptr);
  EXPECT_EQ(*shadowed.Value(kUser), "bo");
  EXPECT_EQ(shadowed.Value(kOtherUser), nullptr);  // same type, other key

  // A link of two values answers for both; each shadows what is above it.
  Ctx pair = WithValues(shadowed, kCount, 9, kOtherUser, std::string("cy"));
  EXPECT_EQ(*pair.Value(kCount), 9);
  EXPECT_EQ(*pair.Value(kOtherUser), "cy");
  EXPECT_EQ(*pair.Value(kUser), "bo");
  EXPECT_EQ(shadowed.Value(kOtherUser), nullptr);
  // The value lives in the temporary ctx's node, so the pointer must be read within this same
  // expression.
  EXPECT_EQ(*WithValue(pair, kCount, 3).Value(kCount), 3);

  // Values ride along through cancellable children, and end with them.
  auto [child, cancel_child] = WithCancel(shadowed);
  EXPECT_EQ(*child.Value(kUser), "bo");
  EXPECT_FALSE(pair.Done());
  cancel();
  EXPECT_TRUE(with_user.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(pair.Done());
}

TEST(CtxTest, WithoutCancelKeepsValuesButNotTheEnd) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  Ctx valued = WithValue(parent, kUser, std::string("ana"));
  Ctx detached = WithoutCancel(valued);
  // The detached link has no cancel state, so this child has no parent to attach to and ends
  // through its own cancel function alone.
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(*detached.Value(kUser), "ana");
  EXPECT_EQ(*child.Value(kUser), "ana");
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(CtxTest, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, stopped_runs = 0;
  AfterFuncHandle h = AfterFunc(ctx, [&] { ++runs; });
  AfterFuncHandle stopped = AfterFunc(ctx, [&] { ++stopped_runs; });
  EXPECT_TRUE(stopped.Stop());
  // The first Stop() emptied the handle, so a second one finds no state and leaves the deleted
  // entry alone.
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  // The entry was deleted after it ran; Stop() sees that the state has ended and does not touch
  // the stale pointer.
  EXPECT_FALSE(h.Stop());  // already ran

  int late_runs = 0;
  AfterFunc(ctx, [&] { ++late_runs; });  // ended already: runs at once
  EXPECT_EQ(late_runs, 1);
}

TEST(CtxTest, AfterFuncCallbackMayOwnCtxsOfTheSameTree) {
  // Dropping the callback drops the child it owns; that must not deadlock on
  // the parent it is registered with.
  auto [parent, cancel] = WithCancel(Background());
  {
    auto [child, cancel_child] = WithCancel(parent);
    AfterFuncHandle h = AfterFunc(parent, [child = child] { (void)child.Done(); });
    EXPECT_TRUE(h.Stop());
  }
  {
    auto [child, cancel_child] = WithCancel(parent);
    // Dropping the handle does not unregister the callback. After this block the callback holds
    // the child, the child's node holds the parent, and the parent's list holds the callback;
    // ending the parent breaks that ring, since the walk deletes the entry once it has run.
    AfterFunc(parent, [child = child] { (void)child.Done(); });
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

TEST(CtxTest, CallbacksOfACtxThatNeverEndsGoWithIt) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto [child, cancel_child] = WithCancel(ctx);
    // Moving held into the callback makes the entry its sole owner, so watch expires just when the
    // entry is deleted. Destroying a CancelFunc does not cancel, so the callback must go without
    // running.
    AfterFunc(child, [held = std::move(held), &ran] { ran = true; });
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

TEST(CtxTest, AScopeNothingSawEndServesAgain) {
  // What the caller leaves on the scope before ending it, and whether the
  // scope then stays (and everything left on it is untouched).
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"nothing", true},         {"a stopped callback", true}, {"a copy of the ctx", false},
      {"a callback", false},     {"a child scope", false},     {"a value made from it", false},
      {"an ended parent", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel_parent] = WithCancel(Background());
    auto [ctx, cancel] = WithCancel(parent);
    const std::string what = c.name;
    Ctx held;
    bool ran = false;
    if (what == "a stopped callback") EXPECT_TRUE(AfterFunc(ctx, [&] { ran = true; }).Stop());
    if (what == "a copy of the ctx") held = ctx;
    // The handle holds the state weakly, so the use count stays at 1 here; it is the non-empty
    // list that makes the scope observed.
    if (what == "a callback") AfterFunc(ctx, [&] { ran = true; });
    // The child's node keeps its parent's node alive, so holding the child also raises the use
    // count of ctx's state.
    if (what == "a child scope") held = WithCancel(ctx).first;
    if (what == "a value made from it") held = WithValue(ctx, kCount, 1);
    if (what == "an ended parent") cancel_parent();
    // The test's own copy would count as a holder and make "nothing" fail, so it is let go first.
    ctx = Ctx();

    EXPECT_EQ(cancel.EndUnlessUnobserved(), c.kept);
    if (what == "a callback") EXPECT_TRUE(ran);
    // In the two excluded cases held is still a background ctx, which is never done.
    if (!c.kept && what != "an ended parent" && what != "a callback") {
      EXPECT_TRUE(held.Done());
    }
    if (!c.kept) continue;
    EXPECT_FALSE(ran);
    // Served again: the same scope, not ended, still under its parent.
    Ctx again = cancel.Context();
    EXPECT_FALSE(again.Done());
    cancel_parent();
    EXPECT_TRUE(again.Done());
    // The scope has now ended with its parent, and again holds it as well; either is enough for
    // false.
    EXPECT_FALSE(cancel.EndUnlessUnobserved());
  }
}

TEST(CtxTest, CancelFromManyThreadsRunsCallbacksOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::atomic<int> runs{0};
    std::vector<Ctx> children;
    for (int i = 0; i < 50; ++i) {
      auto [c, cf] = WithCancel(parent);
      AfterFunc(c, [&] { runs.fetch_add(1); });
      children.push_back(c);
    }
    std::vector<std::thread> threads;
    // Each thread owns a copy of the cancel function. One call wins under the state's lock; the
    // other three return at once, perhaps while the winner is still walking the list.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, cancel = cancel] { cancel(); });
    // Meanwhile, children come and go.
    threads.emplace_back([&, parent = parent] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cf] = WithCancel(parent);
        // Odd rounds cancel the child before dropping it, even rounds drop it while it may still
        // be linked, so both ways of detaching race with the parent's walk. Children made after
        // the parent ended start out ended.
        if (i % 2) cf();
      }
    });
    // The counts are final only after the join, because a losing cancel can return before the
    // callbacks have run.
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 50);
    for (const Ctx& c : children) EXPECT_TRUE(c.Done());
  }
}

}  // namespace
}  // namespace ferni::lib::async
