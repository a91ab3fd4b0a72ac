#include "modules/logging/write_combiner.h"

namespace ferni::logging {

lib::Error WriteCombiner::Write(std::string_view entry, const WriteFunc& write) {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return !busy_ || queued_.size() + entry.size() <= kMaxQueued; });
  if (busy_) {
    queued_.append(entry);
    queued_entries_.push_back(static_cast<uint32_t>(entry.size()));
    return {};
  }
  busy_ = true;
  lock.unlock();
  const uint32_t own = static_cast<uint32_t>(entry.size());
  lib::Error err = write(entry, std::span<const uint32_t>(&own, 1));
  lock.lock();
  while (!queued_.empty()) {
    batch_.swap(queued_);
    batch_entries_.swap(queued_entries_);
    queued_.clear();
    queued_entries_.clear();
    drained_.notify_all();
    lock.unlock();
    lib::Error batch_err = write(batch_, batch_entries_);
    if (!err) err = std::move(batch_err);
    lock.lock();
  }
  busy_ = false;
  drained_.notify_all();
  return err;
}

}  // namespace ferni::logging
