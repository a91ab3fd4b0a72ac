/*
 * Keeps log entries in memory under a mutex until FlushTo replays them, in the order written, into
 * a logger and empties the buffer.
 */
#include "lib/log/buffer_core.h"

namespace ferni::lib::log {

CorePtr BufferCore::With(std::span<const Field>) const { return shared_from_this(); }

void BufferCore::Check(const Entry& entry, CheckedEntry& ce) const {
  if (Enabled(entry.level)) ce.AddCore(this);
}

lib::Error BufferCore::Write(const Entry& entry, std::span<const Field> fields) const {
  // The entry outlives this call, so it gets its own message string, built before the lock is
  // taken.
  Kept k{entry.level, std::string(entry.message), {}};
  k.fields.reserve(fields.size());
  for (const Field& f : fields) k.fields.push_back(f.Owned());
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(k));
  return {};
}

void BufferCore::FlushTo(const Logger& logger) const {
  std::lock_guard lock(mu_);
  // Entries the logger declines are dropped too, since the whole buffer is cleared afterwards.
  for (const Kept& k : entries_)
    if (CheckedEntry ce = logger.Check(k.level, k.message)) ce.Write(k.fields);
  entries_.clear();
}

size_t BufferCore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ferni::lib::log
