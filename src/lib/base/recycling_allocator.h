// An allocator for objects made and dropped at a high rate (one per request
// or stream): freed blocks wait in a small per-thread list for the next
// allocation of the same size, instead of going back through the general
// allocator, which is slow for blocks of a kilobyte and more. Meant for
// std::allocate_shared, which asks for one block per object.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace ferni::lib {

namespace recycling_detail {

// Under AddressSanitizer every block comes and goes through the general
// allocator, so that a use after free is seen rather than hidden by reuse.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycle = false;
#else
inline constexpr bool kRecycle = true;
#endif

// The free blocks of one size on this thread.
template <std::size_t Size, std::size_t Align>
struct FreeList {
  static constexpr std::size_t kMaxKept = 256;
  std::vector<void*> blocks;
  ~FreeList() {
    for (void* p : blocks) ::operator delete(p, std::align_val_t(Align));
  }
  static FreeList& Mine() {
    thread_local FreeList list;
    return list;
  }
};

}  // namespace recycling_detail

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n != 1 || !recycling_detail::kRecycle)
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    auto& list = List::Mine();
    if (!list.blocks.empty()) {
      void* p = list.blocks.back();
      list.blocks.pop_back();
      return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(sizeof(T), std::align_val_t(alignof(T))));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && recycling_detail::kRecycle) {
      auto& list = List::Mine();
      if (list.blocks.size() < List::kMaxKept) {
        try {
          list.blocks.push_back(p);
          return;
        } catch (...) {
        }
      }
    }
    ::operator delete(p, std::align_val_t(alignof(T)));
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }

 private:
  using List = recycling_detail::FreeList<sizeof(T), alignof(T)>;
};

}  // namespace ferni::lib
