/*
 * Feeds lines of text, trimmed, as info entries to a logger: a process-wide one that can be
 * redirected, or the one a writer holds.
 */
#include "lib/log/plain_log.h"

#include <shared_mutex>

#include "lib/base/strings.h"

namespace ferni::lib::log {
namespace {

struct PlainSlot {
  std::shared_mutex mu;
  std::optional<Logger> target;  // none: the default logger
};

PlainSlot& slot() {
  static auto* s = new PlainSlot();
  return *s;
}

Logger target() {
  PlainSlot& s = slot();
  std::shared_lock lock(s.mu);
  // Returns a copy, so the lock is not held while the entry is written.
  if (s.target) return *s.target;
  lock.unlock();
  return Log();
}

}  // namespace

void PlainLog(std::string_view line, SourceLocation where) {
  // Passing where on makes the entry name PlainLog's caller instead of this line.
  target().Info(Message(TrimSpace(line), where));
}

void RedirectPlainLog(Logger logger) {
  PlainSlot& s = slot();
  std::unique_lock lock(s.mu);
  s.target = std::move(logger);
}

lib::Error PlainLogWriter::Write(std::string_view bytes) {
  logger_.Info(TrimSpace(bytes));
  return {};
}

}  // namespace ferni::lib::log
