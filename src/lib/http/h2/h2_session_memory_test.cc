#include "lib/http/h2/h2_session_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ferni::lib::http::detail {
namespace {

TEST(H2SessionMemoryTest, BlocksKeepTheirBytesThroughReuseAndResizing) {
  nghttp2_mem* mem = H2RecyclingMemory();
  // Sizes at, below and above each class edge, and past the largest.
  for (const std::size_t size : {0u, 1u, 47u, 48u, 49u, 112u, 1008u, 2032u, 2033u, 5000u, 70000u}) {
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i) {  // the second round reuses freed blocks
      auto* p = static_cast<unsigned char*>(mem->malloc(size, nullptr));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      std::memset(p, 0xab, size);
      blocks.push_back(p);
    }
    for (void* p : blocks) mem->free(p, nullptr);
  }
  // Growing and shrinking keep the prefix, across classes and into and out
  // of the unclassed blocks.
  std::string pattern;
  for (int i = 0; i < 9000; ++i) pattern.push_back(static_cast<char>('a' + i % 26));
  void* p = mem->realloc(nullptr, 10, nullptr);
  std::memcpy(p, pattern.data(), 10);
  std::size_t have = 10;
  for (const std::size_t size : {40u, 200u, 3000u, 9000u, 1500u, 30u, 30u, 2u}) {
    p = mem->realloc(p, size, nullptr);
    ASSERT_NE(p, nullptr);
    const std::size_t kept = std::min(have, size);
    EXPECT_EQ(std::string(static_cast<char*>(p), kept), pattern.substr(0, kept)) << size;
    std::memcpy(p, pattern.data(), size);
    have = size;
  }
  mem->free(p, nullptr);
  mem->free(nullptr, nullptr);

  auto* z = static_cast<unsigned char*>(mem->calloc(7, 9, nullptr));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(z[i], 0);
  mem->free(z, nullptr);
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, nullptr), nullptr);
  EXPECT_EQ(mem->malloc(SIZE_MAX - 4, nullptr), nullptr);
}

}  // namespace
}  // namespace ferni::lib::http::detail
