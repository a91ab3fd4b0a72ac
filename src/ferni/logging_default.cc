// The process default logger from start-up on, the plain log's target, and
// the references to pooled writers that keep both from writing to a writer
// that its configuration has closed.
#include <mutex>

#include "ferni/logging.h"
#include "ferni/logging_internal.h"
#include "ferni/logging_writers.h"
#include "ferni/replacer.h"
#include "lib/base/format.h"

namespace ferni {
namespace logging_internal {
namespace {

// The log behind the default logger, with the pin on its writer. The
// default logger itself lives in the structured logger's own slot (Log());
// this lock serialises the swaps of both.
struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<CustomLog> log;
  WriterPin pin;
};

DefaultSlot& defaultSlot() {
  static auto* slot = new DefaultSlot();
  return *slot;
}

struct PlainSlot {
  std::mutex mu;
  WriterPin pin;
};

PlainSlot& plainSlot() {
  static auto* slot = new PlainSlot();
  return *slot;
}

void reportFileReadFailure(std::string_view file, std::string_view working_dir, const Error& err) {
  Log().Error("placeholder: failed to read file", lib::log::String("file", file),
              lib::log::String("working_dir", working_dir), lib::log::Err(err));
}

// Process start: the default logger writes to standard error.
[[maybe_unused]] const bool g_initial_default = [] {
  installDefault(newDefaultProductionLog(), {});
  SetFileReadFailureReporter(&reportFileReadFailure);
  return true;
}();

}  // namespace

WriterPin WriterPin::Take(const std::string& key) {
  UsagePool::Loaded loaded = LogWriterPool().LoadOrNew(
      key, []() -> Result<std::shared_ptr<Destructor>> { return Error("log writer is not open"); });
  WriterPin pin;
  if (!loaded.err) pin.key_ = key;
  return pin;
}

WriterPin& WriterPin::operator=(WriterPin&& other) noexcept {
  if (this != &other) {
    Release();
    key_ = std::move(other.key_);
    other.key_.reset();
  }
  return *this;
}

void WriterPin::Release() {
  if (!key_) return;
  std::string key = std::move(*key_);
  key_.reset();
  releaseWriter(key);
}

void releaseWriter(const std::string& key) {
  auto [deleted, err] = LogWriterPool().Delete(key);
  if (err) lib::log::PlainLog(lib::Sprintf("[ERROR] Closing log writer %v: %v", key, err));
}

void LogAccess::setUpOnStderr(BaseLog& log) {
  auto writer = std::make_shared<StderrWriter>();
  log.writer_opener_ = writer.get();
  log.default_writer_ = std::move(writer);
  log.writer_ = *log.writer_opener_->OpenWriter();
  log.encoder_ = newDefaultProductionLogEncoder(*log.writer_opener_);
  log.level_ = lib::log::Level::kInfo;
  log.buildCore();
}

DefaultCustomLog newDefaultProductionLog() {
  auto log = std::make_shared<CustomLog>();
  LogAccess::setUpOnStderr(*log);
  lib::log::Logger logger(log->core());
  redirectPlainLog(logger, {});
  return {std::move(log), std::move(logger)};
}

ReplacedDefault installDefault(DefaultCustomLog next, WriterPin pin) {
  ReplacedDefault old;
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mu);
  old.logger = lib::log::ReplaceDefaultLogger(std::move(next.logger));
  old.log = std::move(slot.log);
  old.pin = std::move(slot.pin);
  slot.log = std::move(next.log);
  slot.pin = std::move(pin);
  return old;
}

void redirectPlainLog(lib::log::Logger logger, WriterPin pin) {
  WriterPin old;
  {
    PlainSlot& slot = plainSlot();
    std::lock_guard lock(slot.mu);
    lib::log::RedirectPlainLog(std::move(logger));
    old = std::move(slot.pin);
    slot.pin = std::move(pin);
  }
  // Releasing may print through the plain log: outside the lock.
  old.Release();
}

}  // namespace logging_internal

lib::log::BufferedDefault BufferedLog() { return lib::log::BufferDefaultLogger(); }

std::shared_ptr<const CustomLog> DefaultLog() {
  logging_internal::DefaultSlot& slot = logging_internal::defaultSlot();
  std::lock_guard lock(slot.mu);
  return slot.log;
}

}  // namespace ferni
