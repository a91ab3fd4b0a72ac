// Core: the part of a logger that decides whether an entry is written and
// writes it. Cores are immutable once built and shared by every logger and
// thread that uses them; adding context fields makes a new core.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/log/encoder.h"
#include "lib/log/entry.h"
#include "lib/log/field.h"
#include "lib/log/level.h"
#include "lib/log/write_syncer.h"
#include "lib/time/duration.h"

namespace ferni::lib::log {

class Core;
using CorePtr = std::shared_ptr<const Core>;
class CheckedEntry;

class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  // Whether entries of this level could be written (before sampling and
  // name rules).
  virtual bool Enabled(Level level) const = 0;
  // A core whose entries carry these fields as well.
  virtual CorePtr With(std::span<const Field> fields) const = 0;
  // Adds the core that will write the entry to ce, or nothing when the
  // entry is not to be written by this core.
  virtual void Check(const Entry& entry, CheckedEntry& ce) const = 0;
  virtual lib::Error Write(const Entry& entry, std::span<const Field> fields) const = 0;
  virtual lib::Error Sync() const = 0;
};

// An entry on its way out: the cores that accepted it, and what follows the
// write (a panic or an exit for the most severe levels). Whatever the entry
// refers to (its message) must outlive it.
class CheckedEntry {
 public:
  CheckedEntry() = default;
  explicit CheckedEntry(const Entry& e) : entry(e) {}

  Entry entry;

  void AddCore(const Core* core);
  bool HasCores() const { return count_ > 0; }
  // Gives the entry a stack trace (kept by the checked entry itself).
  void SetStack(std::string stack) { stack_ = std::move(stack); }
  // True when writing does something: some core accepts the entry, or its
  // level ends the process.
  explicit operator bool() const { return count_ > 0 || after_ != After::kNone; }

  // Writes the entry with these fields to every core that accepted it.
  // Failures are reported on the error output. Then a panic entry aborts
  // the process and a fatal one exits with status 1.
  void Write(std::span<const Field> fields);
  template <class... F>
    requires(std::convertible_to<F, Field> && ...)
  void Write(F&&... fields) {
    if constexpr (sizeof...(F) == 0) {
      Write(std::span<const Field>());
    } else {
      const Field array[] = {Field(std::forward<F>(fields))...};
      Write(std::span<const Field>(array));
    }
  }

 private:
  friend class Logger;
  enum class After : uint8_t { kNone, kAbort, kExit };

  const Core* core(size_t i) const { return i < inline_.size() ? inline_[i] : more_[i - inline_.size()]; }

  std::array<const Core*, 4> inline_{};
  std::vector<const Core*> more_;
  size_t count_ = 0;
  After after_ = After::kNone;
  WriteSyncer* error_output_ = nullptr;  // stderr when null
  std::string stack_;
  // Set when the entry leaves the logger that made it (Logger::Check).
  CorePtr keep_core_;
  std::shared_ptr<const void> keep_state_;
};

// Writes entries at min_level and above through the encoder to the writer.
// Entries above error level are synced right away: the process may be about
// to end.
CorePtr NewCore(std::unique_ptr<Encoder> encoder, WriteSyncerPtr out, Level min_level);
// Writes nothing.
CorePtr NopCore();
// Sends every entry to each of the cores that accepts it. No core gives the
// no-op core; one core is returned as it is; tees inside are flattened.
CorePtr NewTee(std::vector<CorePtr> cores);
// Within each tick, per level and message, lets the first `first` entries
// through, then every `thereafter`-th (none when thereafter is 0). Entry
// times count, so a manual clock drives it in tests. Messages are told apart
// by a hash into a fixed table, so two messages may now and then share a
// count.
CorePtr NewSampler(CorePtr inner, lib::Duration tick, int first, int thereafter);

}  // namespace ferni::lib::log
