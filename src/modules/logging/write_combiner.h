// Lets threads that log to one file at once share a write: while one thread
// writes, the others queue their entries and go on; the writing thread
// writes what queued before it lets go. Under load a file then takes one
// write call for many entries instead of one call (and one wait for the
// file's lock in the kernel) per entry. A queued entry reaches the file
// before the call that queued it could have finished waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  // Bytes queued beyond this make a caller wait for the writer instead.
  static constexpr size_t kMaxQueued = 1 << 20;

  // Writes entry with write, or queues it for the thread that is writing.
  // The error is the writer's own (a queued entry reports success; a write
  // that fails later is reported to that writer's caller).
  lib::Error Write(std::string_view entry, const WriteFunc& write);

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  bool busy_ = false;
  std::string queued_;
  std::vector<uint32_t> queued_entries_;
  // The batch being written; swapped with the queue so both keep capacity.
  std::string batch_;
  std::vector<uint32_t> batch_entries_;
};

}  // namespace ferni::logging
