// Replacers are made and used for every request: making one, adding a small
// provider and substituting into a reused buffer must not allocate. The
// global operator new of this test binary counts allocations while a
// thread asks it to.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "ferni/replacer.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too, so that every allocation pairs with this delete.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace ferni {
namespace {

// Allocations made by fn on this thread.
template <class F>
size_t allocationsOf(F&& fn) {
  g_allocations = 0;
  g_counting = true;
  fn();
  g_counting = false;
  return g_allocations;
}

TEST(ReplacerAllocationTest, HotPathAllocatesNothing) {
  const std::string header = "example.com";
  const std::string plain = "a configured value without any placeholder in it";
  std::string scratch;
  scratch.reserve(256);

  EXPECT_EQ(allocationsOf([] { Replacer r; }), 0u);
  EXPECT_EQ(allocationsOf([] { Replacer r(kEmptyReplacer); }), 0u);

  EXPECT_EQ(allocationsOf([&] {
              Replacer r;
              const std::string* h = &header;
              r.Map([h](std::string_view name) -> std::optional<PlaceholderValue> {
                if (name == "http.request.host") return PlaceholderValue::View(*h);
                return std::nullopt;
              });
              std::string_view out = r.ReplaceAll(plain, "", scratch);
              if (out.data() != plain.data()) std::abort();
              out = r.ReplaceAll("{http.request.host}/{system.os}/{unknown}", "-", scratch);
              if (out != "example.com/linux/-") std::abort();
              out = r.ReplaceKnown("{http.request.host}", "", scratch);
              if (out != "example.com") std::abort();
            }),
            0u);
}

}  // namespace
}  // namespace ferni
