// Ctx: a cancellation signal with an optional deadline and typed values,
// passed down call chains. Copies are cheap and share state; every operation is
// thread-safe. A ctx ends when its cancel function runs, its deadline passes or
// its parent ends; ending is final and wakes everything tied to it (callbacks
// registered with AfterFunc, and the waits of with_ctx.h).
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/base/error.h"

namespace ferni::lib::async {

using Clock = std::chrono::steady_clock;

// Clock::now() at the resolution of the kernel's tick (a few milliseconds),
// for a fraction of its cost: enough for deadlines counted in seconds on
// paths that read the clock per request.
inline Clock::time_point CoarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

// A typed key for ctx values. Keys are compared by identity, so define each one
// once, with static storage duration.
template <class T>
class Key {
 public:
  explicit constexpr Key(const char* name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
class CancelState;
struct CtxAccess;

// A link in a cancel state's list of what ends with it: a child state (its
// own link), or a callback registered with AfterFunc, owned by the list.
struct Entry {
  Entry* prev = nullptr;
  Entry* next = nullptr;
  // The state this link belongs to; null for a callback.
  CancelState* child = nullptr;
  virtual void Run() {}
  virtual ~Entry() = default;
};

template <class F>
struct FuncEntry final : Entry {
  explicit FuncEntry(F f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  F fn;
};

// One link of a ctx chain: an optional value, and the cancel state that
// governs this ctx (none when it never ends). The state lives in this node
// or an ancestor, which the chain keeps alive.
struct CtxNode {
  std::shared_ptr<const CtxNode> parent;
  CancelState* cancel = nullptr;
  const void* key = nullptr;
  const void* value = nullptr;
  // A second value, for a link made by WithValues.
  const void* key2 = nullptr;
  const void* value2 = nullptr;
  virtual ~CtxNode() = default;
};

template <class T>
struct ValueNode final : CtxNode {
  explicit ValueNode(T v) : stored(std::move(v)) {}
  T stored;
};

template <class A, class B>
struct ValuesNode final : CtxNode {
  ValuesNode(A a, B b) : first(std::move(a)), second(std::move(b)) {}
  A first;
  B second;
};
}  // namespace detail

class Ctx {
 public:
  // The background ctx: never ends, carries no values, has no deadline.
  Ctx() = default;

  // Whether the ctx has ended.
  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;
  // Why the ctx ended: the error given to its cancel function (or to an
  // ancestor's), else the same as Err(). Empty while running.
  Error Cause() const;
  // When the ctx ends by itself, if ever.
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by this ctx or an ancestor (the nearest one),
  // or nullptr. The pointer stays valid while any copy of this ctx lives.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const detail::CtxNode* n = node_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value);
      if (n->key2 == &key) return static_cast<const T*>(n->value2);
    }
    return nullptr;
  }

 private:
  explicit Ctx(std::shared_ptr<const detail::CtxNode> node) : node_(std::move(node)) {}

  std::shared_ptr<const detail::CtxNode> node_;
  friend struct detail::CtxAccess;
};

// Ends the ctx it was made with (and every ctx derived from it). Calling it
// again, or after the ctx ended otherwise, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the ctx with this cause (an empty cause means ErrCanceled()).
  void operator()(Error cause) const;

  // For a scope handed out again and again (one for each request on a
  // connection): ends it as operator() does, unless nothing could see it
  // end. That is so when this func is its last holder, nothing is
  // registered on it or made from it, and it has not ended; it then stays
  // as it is and true is returned, and Context() gives it out again.
  bool EndUnlessUnobserved();
  // A ctx of this scope.
  Ctx Context() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
  friend struct detail::CtxAccess;
};

// A registration made by AfterFunc.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&& o) noexcept : state_(std::move(o.state_)), entry_(o.entry_) { o.entry_ = nullptr; }
  AfterFuncHandle& operator=(AfterFuncHandle&& o) noexcept {
    state_ = std::move(o.state_);
    entry_ = o.entry_;
    o.entry_ = nullptr;
    return *this;
  }
  // Unregisters the callback. True when that kept it from running; false when
  // it has already run or started (or was never registered).
  bool Stop();

 private:
  std::weak_ptr<detail::CancelState> state_;
  detail::Entry* entry_ = nullptr;  // owned by the state's list until it ends
  friend struct detail::CtxAccess;
};

Ctx Background();
// A child that also ends when the returned function is called.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// A child that also ends at `deadline` (or at the parent's, if earlier).
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout);
// A child that carries `value` under `key`; it ends with its parent.
template <class T>
Ctx WithValue(const Ctx& parent, const Key<T>& key, T value);
// The same with two values in one link (one allocation for both).
template <class A, class B>
Ctx WithValues(const Ctx& parent, const Key<A>& key_a, A a, const Key<B>& key_b, B b);
// A copy that keeps the parent's values but never ends and has no deadline.
Ctx WithoutCancel(const Ctx& parent);

// Runs fn once ctx ends, on the thread that ends it; at once (on this thread)
// when it has already ended; never when ctx cannot end. fn must be quick and
// must not block: to wake a coroutine, post to its loop.
template <class F>
AfterFuncHandle AfterFunc(const Ctx& ctx, F&& fn);

namespace detail {
struct CtxAccess {
  static const std::shared_ptr<const CtxNode>& node(const Ctx& c) { return c.node_; }
  static Ctx make(std::shared_ptr<const CtxNode> n) { return Ctx(std::move(n)); }
  static CancelFunc cancelFunc(std::shared_ptr<CancelState> s) { return CancelFunc(std::move(s)); }
  static AfterFuncHandle handle(std::weak_ptr<CancelState> s, Entry* e) {
    AfterFuncHandle h;
    h.state_ = std::move(s);
    h.entry_ = e;
    return h;
  }
};

// Registers e (taking it) with state; runs and drops it at once when state
// has ended already.
AfterFuncHandle RegisterAfterFunc(CancelState& state, Entry* e);
}  // namespace detail

template <class F>
AfterFuncHandle AfterFunc(const Ctx& ctx, F&& fn) {
  const auto& node = detail::CtxAccess::node(ctx);
  if (!node || !node->cancel) return {};
  return detail::RegisterAfterFunc(*node->cancel, new detail::FuncEntry<std::decay_t<F>>(std::forward<F>(fn)));
}

template <class T>
Ctx WithValue(const Ctx& parent, const Key<T>& key, T value) {
  const auto& up = detail::CtxAccess::node(parent);
  auto node = std::make_shared<detail::ValueNode<T>>(std::move(value));
  node->parent = up;
  node->cancel = up ? up->cancel : nullptr;
  node->key = &key;
  node->value = &node->stored;
  return detail::CtxAccess::make(std::move(node));
}

template <class A, class B>
Ctx WithValues(const Ctx& parent, const Key<A>& key_a, A a, const Key<B>& key_b, B b) {
  const auto& up = detail::CtxAccess::node(parent);
  auto node = std::make_shared<detail::ValuesNode<A, B>>(std::move(a), std::move(b));
  node->parent = up;
  node->cancel = up ? up->cancel : nullptr;
  node->key = &key_a;
  node->value = &node->first;
  node->key2 = &key_b;
  node->value2 = &node->second;
  return detail::CtxAccess::make(std::move(node));
}

}  // namespace ferni::lib::async
