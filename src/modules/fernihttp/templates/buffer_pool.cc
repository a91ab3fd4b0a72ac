/*
 * Keeps a process-wide free list of strings, from which PooledBuffer takes one on construction and
 * to which it returns it, cleared, on destruction.
 */
#include "modules/fernihttp/templates/buffer_pool.h"

#include <mutex>
#include <vector>

namespace ferni::fernihttp::templates {

namespace {

class BufferPool {
 public:
  std::string Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void Put(std::string s) {
    // Huge pages are not worth keeping around.
    if (s.capacity() > kMaxKeptCapacity) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxFree = 64;
  static constexpr size_t kMaxKeptCapacity = 1 << 20;
  std::mutex mu_;
  std::vector<std::string> free_;
};

// Allocated on first use and never destroyed, so buffers released during static destruction still
// find a live pool.
BufferPool& bufferPool() {
  static auto* p = new BufferPool;
  return *p;
}

}  // namespace

PooledBuffer::PooledBuffer() : buf(bufferPool().Get()) {}

PooledBuffer::~PooledBuffer() { bufferPool().Put(std::move(buf)); }

}  // namespace ferni::fernihttp::templates
