// WriteSyncer: where encoded entries go. A writer receives whole entries,
// one Write per entry, possibly from many threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::log {

class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual lib::Error Write(std::string_view bytes) = 0;
  // Flushes what the writer buffers; nothing to do for most.
  virtual lib::Error Sync() = 0;
};
using WriteSyncerPtr = std::shared_ptr<WriteSyncer>;

// The process's standard streams, each entry written whole under a lock of
// the stream's own. Never closed.
WriteSyncerPtr StdoutWriter();
WriteSyncerPtr StderrWriter();
// Accepts and drops everything.
WriteSyncerPtr DiscardWriter();
// Serialises Write and Sync of a writer that is not safe for concurrent use.
WriteSyncerPtr Locked(WriteSyncerPtr inner);
// Writes to a file descriptor that the caller keeps open; Sync is fsync
// (a descriptor that cannot be synced, a pipe or terminal, syncs as a no-op).
WriteSyncerPtr FileDescriptorWriter(int fd);

}  // namespace ferni::lib::log
