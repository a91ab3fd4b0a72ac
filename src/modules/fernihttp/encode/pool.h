// A pool of reusable objects, safe for concurrent use. Each thread mostly
// takes from and returns to its own shard, so the locks are uncontended in
// the common case of a response finishing on the loop that started it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ferni::fernihttp::encode {

template <class T>
class syncPool {
 public:
  using Ptr = std::unique_ptr<T>;

  // newFn makes an object when the shard has none; at most keepPerShard
  // idle objects are kept per shard, the rest are destroyed.
  explicit syncPool(std::function<Ptr()> newFn, std::size_t keepPerShard = 64)
      : new_(std::move(newFn)), keep_(keepPerShard) {}

  Ptr Get() {
    shard& s = mine();
    {
      std::lock_guard lock(s.mu);
      if (!s.free.empty()) {
        Ptr p = std::move(s.free.back());
        s.free.pop_back();
        return p;
      }
    }
    return new_();
  }

  void Put(Ptr p) {
    if (!p) return;
    shard& s = mine();
    std::lock_guard lock(s.mu);
    if (s.free.size() < keep_) s.free.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) shard {
    std::mutex mu;
    std::vector<Ptr> free;
  };

  static std::size_t threadSlot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return slot;
  }
  shard& mine() { return shards_[threadSlot()]; }

  std::function<Ptr()> new_;
  std::size_t keep_;
  std::array<shard, kShards> shards_;
};

}  // namespace ferni::fernihttp::encode
