/*
 * Grows the output buffer and picks where its memory comes from: power-of-two blocks from
 * RecyclingAllocator for middle sizes, plain new[] for the rest. The capacity recorded at
 * allocation also selects the way back, so it must reach deallocate unchanged.
 */
#include "lib/http/h2/h2_out_buffer.h"

#include <bit>

#include "lib/base/recycling_allocator.h"

namespace ferni::lib::http::detail {

namespace {

constexpr std::size_t kMinRecycled = 1024;
constexpr std::size_t kMaxRecycled = 16 * 1024;

template <std::size_t N>
struct Block {
  char bytes[N];
};

// Calls f with the block size n rounds up to, as a compile-time constant.
template <class F>
decltype(auto) withBlock(std::size_t n, F&& f) {
  switch (std::bit_ceil(n)) {
    case 1024:
      return f(std::integral_constant<std::size_t, 1024>());
    case 2048:
      return f(std::integral_constant<std::size_t, 2048>());
    case 4096:
      return f(std::integral_constant<std::size_t, 4096>());
    case 8192:
      return f(std::integral_constant<std::size_t, 8192>());
    // Sizes from 8193 to 16384 end here; both callers have ruled out anything larger.
    default:
      return f(std::integral_constant<std::size_t, kMaxRecycled>());
  }
}

bool recycled(std::size_t cap) { return cap >= kMinRecycled && cap <= kMaxRecycled; }

// At least n bytes; *cap says how many.
char* allocate(std::size_t n, std::size_t* cap) {
  if (!recycled(n)) {
    *cap = n;
    return new char[n];
  }
  return withBlock(n, [cap](auto size) {
    *cap = size;
    return RecyclingAllocator<Block<size>>().allocate(1)->bytes;
  });
}

// Rounding up never leaves the recycled range, so cap gives the same answer here as n did in
// allocate.
void deallocate(char* p, std::size_t cap) {
  if (!recycled(cap)) {
    delete[] p;
    return;
  }
  withBlock(cap, [p](auto size) {
    RecyclingAllocator<Block<size>>().deallocate(reinterpret_cast<Block<size>*>(p), 1);
  });
}

}  // namespace

// Growing moves the bytes, so earlier pointers into the buffer expire.
char* H2OutBuffer::Extend(std::size_t n) {
  if (cap_ - size_ < n) {
    std::size_t cap = 0;
    // With first_ 256 and capacity 800, holding 2300 bytes asks for max(2300, 1600) and gets a
    // 4096 block.
    char* grown = allocate(std::max(size_ + n, std::clamp(2 * cap_, first_, room_)), &cap);
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_) deallocate(data_, cap_);
    data_ = grown;
    cap_ = cap;
  }
  char* at = data_ + size_;
  size_ += n;
  return at;
}

void H2OutBuffer::Release() {
  if (data_) deallocate(data_, cap_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

}  // namespace ferni::lib::http::detail
