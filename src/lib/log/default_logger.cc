/*
 * Holds the process-wide logger in one slot guarded by a reader-writer lock. Log() copies it under
 * the shared lock, so callers go on with their own copy after a swap; the functions that replace
 * it take the exclusive lock.
 */
#include "lib/log/default_logger.h"

#include <shared_mutex>

namespace ferni::lib::log {
namespace {

struct DefaultSlot {
  std::shared_mutex mu;
  Logger logger = NewProductionLogger();
};

// Never destroyed, so that logging during shutdown still finds it.
DefaultSlot& slot() {
  static auto* s = new DefaultSlot();
  return *s;
}

}  // namespace

Logger Log() {
  DefaultSlot& s = slot();
  std::shared_lock lock(s.mu);
  return s.logger;
}

Logger ReplaceDefaultLogger(Logger logger) {
  DefaultSlot& s = slot();
  std::unique_lock lock(s.mu);
  // After the swap the parameter holds the old logger, which is what gets returned.
  std::swap(s.logger, logger);
  return logger;
}

BufferedDefault BufferDefaultLogger() {
  auto buffer = std::make_shared<const BufferCore>(Level::kInfo);
  BufferedDefault result{Logger(buffer), Logger(), buffer};
  DefaultSlot& s = slot();
  std::unique_lock lock(s.mu);
  result.previous = s.logger;
  s.logger = result.buffering;
  return result;
}

bool UnbufferDefaultLogger(const Logger& logger) {
  DefaultSlot& s = slot();
  std::unique_lock lock(s.mu);
  const auto* buffer = dynamic_cast<const BufferCore*>(s.logger.core().get());
  if (buffer == nullptr) return false;
  // Replaying before the new logger is installed, under the lock, makes Log() callers wait, so
  // what they log next follows the buffered entries. Nothing reached by the replay may call Log(),
  // as the lock is not recursive.
  buffer->FlushTo(logger);
  s.logger = logger;
  return true;
}

}  // namespace ferni::lib::log
