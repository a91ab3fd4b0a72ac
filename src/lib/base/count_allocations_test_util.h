// For tests that prove a hot path allocates nothing: replaces the global
// operator new of the test binary with one that counts, while a thread asks
// it to. Include it from exactly one file of a test binary (it defines the
// replacement functions).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ferni::testing {
inline thread_local bool g_count_allocations = false;
inline thread_local size_t g_allocations = 0;

// Allocations fn made on this thread.
template <class F>
size_t AllocationsOf(F&& fn) {
  g_allocations = 0;
  g_count_allocations = true;
  fn();
  g_count_allocations = false;
  return g_allocations;
}

// Allocations of fn's second run: the first one grows reused buffers.
template <class F>
size_t AllocationsOfRepeat(F&& fn) {
  fn();
  return AllocationsOf(fn);
}
}  // namespace ferni::testing

void* operator new(size_t size) {
  if (ferni::testing::g_count_allocations) ++ferni::testing::g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too, so that every allocation pairs with this delete.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (ferni::testing::g_count_allocations) ++ferni::testing::g_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
