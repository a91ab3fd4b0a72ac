#include "modules/logging/write_combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "lib/async/runtime.h"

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

// Records each write call's entries.
struct Recorder {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  WriteCombiner::WriteFunc fn = [this](std::string_view bytes, std::span<const uint32_t> entries) -> lib::Error {
    std::vector<std::string> call;
    size_t at = 0;
    for (uint32_t n : entries) {
      call.emplace_back(bytes.substr(at, n));
      at += n;
    }
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    return {};
  };
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Runs f on the runtime's only loop and waits for it.
template <class F>
void OnLoop(lib::async::Runtime& rt, F f) {
  std::promise<void> done;
  boost::asio::post(rt.LoopAt(0).IoContext(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Waits until the loop has run what it queued itself so far. A post from
// another thread may overtake the loop's own posts of the handler running
// now, so the wait is posted from the loop.
void AfterLoopTurn(lib::async::Runtime& rt) {
  std::promise<void> done;
  boost::asio::io_context& io = rt.LoopAt(0).IoContext();
  boost::asio::post(io, [&] { boost::asio::post(io, [&] { done.set_value(); }); });
  done.get_future().wait();
}

// Entries logged during one turn of a loop share one write, made after the
// work that was ready; a flush on another thread takes the queue over.
TEST(WriteCombiner, EntriesOfOneLoopTurnShareAWrite) {
  lib::async::Runtime rt({.loops = 1});
  WriteCombiner c;
  Recorder rec;
  OnLoop(rt, [&] {
    for (const char* e : {"a\n", "b\n", "c\n"}) EXPECT_FALSE(c.Write(e, rec.fn));
    EXPECT_EQ(rec.Calls(), 0u) << "written before the turn ended";
  });
  AfterLoopTurn(rt);
  ASSERT_EQ(rec.Calls(), 1u);
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"a\n", "b\n", "c\n"}));

  std::promise<void> queued, flushed;
  boost::asio::post(rt.LoopAt(0).IoContext(), [&] {
    EXPECT_FALSE(c.Write("d\n", rec.fn));
    queued.set_value();
    flushed.get_future().wait();  // holds the loop until the flush is done
  });
  queued.get_future().wait();
  EXPECT_FALSE(c.Flush(rec.fn));
  EXPECT_EQ(rec.Calls(), 2u);
  flushed.set_value();
  AfterLoopTurn(rt);
  EXPECT_EQ(rec.Calls(), 2u) << "the loop's write found the queue taken";
  rt.Stop();
  rt.Join();
}

// A turn that queues more than the queue holds writes right away instead of
// waiting for its own loop; a loop stopped before its write still writes
// the queue; after Shutdown nothing is written.
TEST(WriteCombiner, OverflowStoppedLoopAndShutdown) {
  Recorder rec;
  {
    lib::async::Runtime rt({.loops = 1});
    WriteCombiner c;
    const std::string big(WriteCombiner::kMaxQueued / 2, 'x');
    OnLoop(rt, [&] {
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.Write(big, rec.fn));
      EXPECT_EQ(rec.Calls(), 1u);
    });
    AfterLoopTurn(rt);
    EXPECT_EQ(rec.Calls(), 1u);
    size_t total = 0;
    for (auto& call : rec.calls) total += call.size();
    EXPECT_EQ(total, 3u);

    std::promise<void> stop;
    boost::asio::post(rt.LoopAt(0).IoContext(), [&] {
      EXPECT_FALSE(c.Write("late\n", rec.fn));
      stop.set_value();
    });
    stop.get_future().wait();
    rt.Stop();
    rt.Join();  // drops the queued write: it writes as it goes
  }
  EXPECT_EQ(rec.calls.back(), std::vector<std::string>{"late\n"});

  lib::async::Runtime rt({.loops = 1});
  auto c = std::make_unique<WriteCombiner>();
  const size_t before = rec.Calls();
  std::promise<void> go;
  boost::asio::post(rt.LoopAt(0).IoContext(), [&] {
    EXPECT_FALSE(c->Write("x\n", rec.fn));
    go.get_future().wait();
  });
  c->Shutdown(rec.fn);  // may run before or after the entry is queued
  go.set_value();
  AfterLoopTurn(rt);
  c.reset();
  EXPECT_LE(rec.Calls(), before + 1);
  rt.Stop();
  rt.Join();
}

}  // namespace
}  // namespace ferni::logging
