// aligned_alloc for the whole program when jemalloc is its allocator.
//
// Every coroutine frame is allocated with aligned_alloc at the default
// alignment. jemalloc serves aligned requests from its general path,
// while malloc, which gives the same alignment, takes the per-thread
// cache's fast path: several times fewer instructions for the dozens of
// frames a request makes.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  constexpr std::size_t kQuantum = alignof(std::max_align_t);  // what every malloc block of this size has
  if (alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment <= kQuantum)
    return std::malloc(size < kQuantum ? kQuantum : size);
  void* p = nullptr;
  if (const int err = posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size)) {
    errno = err;
    return nullptr;
  }
  return p;
}
