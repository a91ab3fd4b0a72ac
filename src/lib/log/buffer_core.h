// BufferCore: a core that keeps entries in memory instead of writing them,
// to be replayed into a real logger later (the start-up buffer).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/log/core.h"
#include "lib/log/logger.h"

namespace ferni::lib::log {

class BufferCore final : public Core {
 public:
  explicit BufferCore(Level min_level) : min_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_; }
  // Context fields are not kept: the same core.
  CorePtr With(std::span<const Field> fields) const override;
  void Check(const Entry& entry, CheckedEntry& ce) const override;
  // Keeps the entry's level and message and its own fields, in order.
  lib::Error Write(const Entry& entry, std::span<const Field> fields) const override;
  lib::Error Sync() const override { return {}; }

  // Logs every kept entry, in arrival order, through the logger (which
  // stamps it with its own time, name and caller and drops what its level
  // refuses), then forgets them.
  void FlushTo(const Logger& logger) const;
  size_t size() const;

 private:
  struct Kept {
    Level level;
    std::string message;
    std::vector<Field> fields;
  };

  Level min_;
  mutable std::mutex mu_;
  mutable std::vector<Kept> entries_;
};

}  // namespace ferni::lib::log
