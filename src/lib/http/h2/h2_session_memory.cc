/*
 * Gives nghttp2 an allocator that recycles small blocks through free lists, one set per thread. A
 * request plus its header is rounded up to a power-of-two class, and the class is written in the
 * header, where release and reallocate read it to learn the block's capacity and where it goes. A
 * block joins the lists of the thread that frees it, whichever thread allocated it.
 */
#include "lib/http/h2/h2_session_memory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ferni::lib::http::detail {

namespace {

// Each block starts with a header that names its class (and keeps the
// caller's bytes aligned as malloc's are).
constexpr std::size_t kHeader = 16;
constexpr std::size_t kSmallest = 64;
constexpr std::size_t kClasses = 6;  // 64 B to 2 KiB
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
constexpr uint32_t kUnclassed = UINT32_MAX;  // larger: straight from malloc
// Blocks kept per class and thread: a few hundred streams' worth.
constexpr std::size_t kKept = 256;

struct FreeBlock {
  FreeBlock* next;
};

// Set once the thread's lists are gone (a session freed late in the
// thread's exit): blocks then go straight back to malloc.
thread_local bool lists_gone = false;

struct Lists {
  FreeBlock* head[kClasses] = {};
  std::size_t count[kClasses] = {};
  ~Lists() {
    lists_gone = true;
    for (FreeBlock* b : head)
      while (b) {
        FreeBlock* next = b->next;
        std::free(b);
        b = next;
      }
  }
};

Lists* mine() {
  if (lists_gone) return nullptr;
  thread_local Lists lists;
  return &lists;
}

std::size_t classOf(std::size_t total) {
  // A request of 49 bytes has total 65, rounded up to 128; 128 / 64 = 2, so class 1. The total
  // must not exceed kLargest, or the class would index past the lists.
  return static_cast<std::size_t>(std::countr_zero(std::bit_ceil(std::max(total, kSmallest)) / kSmallest));
}

uint32_t& classField(void* block) { return *static_cast<uint32_t*>(block); }

void* user(void* block) { return static_cast<char*>(block) + kHeader; }
void* block(void* p) { return static_cast<char*>(p) - kHeader; }

void* allocate(std::size_t size, void*) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  const std::size_t total = size + kHeader;
  if (total > kLargest) {
    void* b = std::malloc(total);
    if (!b) return nullptr;
    classField(b) = kUnclassed;
    return user(b);
  }
  const std::size_t c = classOf(total);
  Lists* lists = mine();
  void* b = lists ? lists->head[c] : nullptr;
  if (b) {
    lists->head[c] = lists->head[c]->next;
    --lists->count[c];
  } else {
    // The whole class size, not just total, since the block may later serve any request of its
    // class.
    b = std::malloc(kSmallest << c);
    if (!b) return nullptr;
  }
  // Needed for recycled blocks too: the next pointer of a listed block overwrote this field.
  classField(b) = static_cast<uint32_t>(c);
  return user(b);
}

void release(void* p, void*) {
  if (!p) return;
  void* b = block(p);
  const uint32_t c = classField(b);
  Lists* lists = c == kUnclassed ? nullptr : mine();
  if (!lists || lists->count[c] >= kKept) {
    std::free(b);
    return;
  }
  auto* f = static_cast<FreeBlock*>(b);
  f->next = lists->head[c];
  lists->head[c] = f;
  ++lists->count[c];
}

void* allocateZeroed(std::size_t n, std::size_t size, void* data) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = allocate(n * size, data);
  // A recycled block still holds its last user's bytes.
  if (p) std::memset(p, 0, n * size);
  return p;
}

void* reallocate(void* p, std::size_t size, void* data) {
  if (!p) return allocate(size, data);
  void* b = block(p);
  const uint32_t c = classField(b);
  if (c == kUnclassed) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    // Large before and after: the header moves along with the bytes, so the class stays
    // kUnclassed.
    if (size + kHeader > kLargest) {
      void* grown = std::realloc(b, size + kHeader);
      return grown ? user(grown) : nullptr;
    }
  } else if (size <= (kSmallest << c) - kHeader) {
    return p;
  }
  // An unclassed block's size is not recorded, but it held more than 2032 bytes and here size is
  // at most 2032, so size bytes can be copied.
  const std::size_t had = c == kUnclassed ? size : (kSmallest << c) - kHeader;
  void* q = allocate(size, data);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(had, size));
  release(p, data);
  return q;
}

}  // namespace

nghttp2_mem* H2RecyclingMemory() {
  static nghttp2_mem mem{nullptr, &allocate, &release, &allocateZeroed, &reallocate};
  return &mem;
}

nghttp2_mem* H2SessionMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return nullptr;
#else
  return H2RecyclingMemory();
#endif
}

}  // namespace ferni::lib::http::detail
