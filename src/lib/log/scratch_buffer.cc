#include "lib/log/scratch_buffer.h"

#include <array>

namespace ferni::lib::log {
namespace {

// Deeper nesting than this is rare enough to pay for an allocation.
constexpr int kPooled = 4;
// A buffer that grew past this for one huge entry is given back to the heap.
constexpr size_t kKeepCapacity = 64 * 1024;

struct ThreadBuffers {
  std::array<std::string, kPooled> bufs;
  int depth = 0;
};
thread_local ThreadBuffers tls;

}  // namespace

ScratchBuffer::ScratchBuffer() {
  if (tls.depth < kPooled) {
    buf_ = &tls.bufs[static_cast<size_t>(tls.depth++)];
    pooled_ = true;
  } else {
    buf_ = new std::string();
    pooled_ = false;
  }
}

ScratchBuffer::~ScratchBuffer() {
  if (!pooled_) {
    delete buf_;
    return;
  }
  if (buf_->capacity() > kKeepCapacity) std::string().swap(*buf_);
  else buf_->clear();
  tls.depth--;
}

}  // namespace ferni::lib::log
