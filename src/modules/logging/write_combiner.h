// Lets threads that log to one file at once share a write: while one thread
// writes, the others queue their entries and go on; the writing thread
// writes what queued before it lets go. Under load a file then takes one
// write call for many entries instead of one call (and one wait for the
// file's lock in the kernel) per entry.
//
// On an event-loop thread an entry that finds the file idle is not written
// at once either: the write waits until the loop has run the work that is
// ready now, so that the entries of the requests served in one turn of the
// loop share it. Off the loops (and for the queue's own overflow) entries are
// written before Write returns or by a writer already at work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::logging {

class WriteCombiner {
 public:
  // Writes a batch of whole entries: bytes, and the length of each entry in
  // it, in order.
  using WriteFunc = std::function<lib::Error(std::string_view bytes, std::span<const uint32_t> entries)>;

  // Bytes queued beyond this are written by the caller instead of waiting.
  static constexpr size_t kMaxQueued = 1 << 20;

  WriteCombiner();
  ~WriteCombiner();
  WriteCombiner(const WriteCombiner&) = delete;
  WriteCombiner& operator=(const WriteCombiner&) = delete;

  // Writes entry with write, or queues it for a write to come. A queued
  // entry reports success; a failure of a write that had no caller waiting
  // is reported by the next Write.
  lib::Error Write(std::string_view entry, const WriteFunc& write);
  // Writes what waits now (for syncing and closing the file).
  lib::Error Flush(const WriteFunc& write);
  // Flush, then no write is made any more: for the owner's destructor, after
  // which write may no longer be called.
  void Shutdown(const WriteFunc& write);

 private:
  struct State;
  struct DeferredFlush;
  std::shared_ptr<State> st_;
};

}  // namespace ferni::logging
