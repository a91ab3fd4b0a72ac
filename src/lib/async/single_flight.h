// SingleFlight: at most one call per key at a time. The first caller for a
// key runs the function; callers arriving while it runs wait and share its
// result (or its exception). Results are not kept: a call after the first one
// finished runs again.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "lib/async/event.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class SingleFlight {
 public:
  // fn() returns Task<V>. Coroutines on any loop may share one call; a
  // waiting caller whose task is cancelled stops waiting (operation_aborted).
  template <class Fn>
  Task<V> Do(K key, Fn fn) {
    auto [call, leader] = Join(key);
    if (leader) {
      try {
        call->value.emplace(co_await fn());
      } catch (...) {
        call->failure = std::current_exception();
      }
      Finish(key, call);
    } else {
      co_await call->done.Wait();
    }
    co_return Outcome(*call);
  }

  // The same for plain threads: fn() returns V. Never call it on a loop thread.
  template <class Fn>
  V DoBlocking(const K& key, Fn fn) {
    auto [call, leader] = Join(key);
    if (leader) {
      try {
        call->value.emplace(fn());
      } catch (...) {
        call->failure = std::current_exception();
      }
      Finish(key, call);
    } else {
      call->done.WaitBlocking();
    }
    return Outcome(*call);
  }

  // Later callers for key start a new call instead of joining the running one.
  void Forget(const K& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    Event done;
    std::optional<V> value;
    std::exception_ptr failure;
  };

  std::pair<std::shared_ptr<Call>, bool> Join(const K& key) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = calls_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Call>();
    return {it->second, inserted};
  }

  void Finish(const K& key, const std::shared_ptr<Call>& call) {
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == call) calls_.erase(it);
    }
    call->done.Set();
  }

  static V Outcome(const Call& call) {
    if (call.failure) std::rethrow_exception(call.failure);
    return *call.value;
  }

  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash, Eq> calls_;
};

}  // namespace ferni::lib::async
