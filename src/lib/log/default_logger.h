// The process-wide default logger (read by Log(), declared in logger.h) and
// its start-up buffering.
#pragma once

#include <memory>

#include "lib/log/buffer_core.h"
#include "lib/log/logger.h"

namespace ferni::lib::log {

// Installs a new default logger and returns the one it replaces.
Logger ReplaceDefaultLogger(Logger logger);

struct BufferedDefault {
  Logger buffering;                     // the default logger now
  Logger previous;                      // the one it replaced
  std::shared_ptr<const BufferCore> buffer;
};
// Makes the default logger one that keeps entries of info level and above
// in memory, and returns it, the logger it replaced and the buffer.
BufferedDefault BufferDefaultLogger();
// When the default logger still writes into a buffer made by
// BufferDefaultLogger, replays the buffer into `logger` and makes `logger`
// the default; otherwise does nothing. Returns whether it did.
bool UnbufferDefaultLogger(const Logger& logger);

}  // namespace ferni::lib::log
