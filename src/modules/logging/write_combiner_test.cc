#include "modules/logging/write_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace ferni::logging {
namespace {

// Many threads at once: every entry arrives once, whole, and batches hold
// whole entries only.
TEST(WriteCombiner, ConcurrentEntriesArriveWholeAndOnce) {
  WriteCombiner c;
  std::mutex mu;
  std::string file;
  std::atomic<int> writers{0};
  std::atomic<bool> overlapped{false};
  size_t batches = 0;
  auto write = [&](std::string_view bytes, std::span<const uint32_t> entries) -> lib::Error {
    if (writers.fetch_add(1) != 0) overlapped = true;
    size_t sum = 0;
    for (uint32_t n : entries) {
      EXPECT_EQ(bytes[sum + n - 1], '\n');
      sum += n;
    }
    EXPECT_EQ(sum, bytes.size());
    {
      std::lock_guard lock(mu);
      file.append(bytes);
      ++batches;
    }
    writers.fetch_sub(1);
    return {};
  };
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(c.Write(std::to_string(t) + ":" + std::to_string(i) + "\n", write));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped.load()) << "two writes ran at once";
  std::map<std::string, int> seen;
  size_t lines = 0;
  for (size_t at = 0; at < file.size();) {
    size_t nl = file.find('\n', at);
    ++seen[file.substr(at, nl - at)];
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kEach));
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
  EXPECT_LE(batches, lines);
}

TEST(WriteCombiner, TheWritersOwnFailureIsReturned) {
  WriteCombiner c;
  lib::Error err = c.Write("x\n", [](std::string_view, std::span<const uint32_t>) { return lib::Error("disk full"); });
  EXPECT_EQ(err.message(), "disk full");
}

}  // namespace
}  // namespace ferni::logging
