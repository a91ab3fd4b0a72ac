/*
 * Carries a log call from the level test to the cores, for loggers that are each a core paired
 * with an immutable state of name and options. Deriving a child copies the pair and replaces one
 * half, so a parent never sees its children's changes. The entry is filled in by check, which
 * serves both write, for entries written at once, and Check, for entries handed back to the
 * caller.
 */
#include "lib/log/logger.h"

#include "lib/log/encoder.h"
#include "lib/log/stacktrace.h"
#include "lib/time/clock.h"

namespace ferni::lib::log {

struct Logger::State {
  std::string name;
  LoggerOptions options;
};

// The shared pointer is never deleted, so default-constructed loggers still work while static
// objects are being destroyed.
std::shared_ptr<const Logger::State> Logger::emptyState() {
  static const auto* state = new std::shared_ptr<const State>(std::make_shared<const State>());
  return *state;
}

Logger::Logger() : core_(NopCore()), state_(emptyState()) {}

Logger::Logger(CorePtr core, LoggerOptions options)
    : core_(core ? std::move(core) : NopCore()),
      state_(std::make_shared<const State>(State{std::string(), std::move(options)})) {}

std::string_view Logger::name() const { return state_->name; }
const LoggerOptions& Logger::options() const { return state_->options; }

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  State s = *state_;
  if (s.name.empty()) {
    s.name = name;
  } else {
    s.name.push_back('.');
    s.name += name;
  }
  Logger l = *this;
  l.state_ = std::make_shared<const State>(std::move(s));
  return l;
}

Logger Logger::With(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  Logger l = *this;
  // The state stays shared with the parent; only the core is replaced by one that carries the
  // fields.
  l.core_ = core_->With(fields);
  return l;
}

Logger Logger::WithOptions(LoggerOptions options) const {
  Logger l = *this;
  l.state_ = std::make_shared<const State>(State{state_->name, std::move(options)});
  return l;
}

CheckedEntry Logger::Check(Level level, Message msg) const {
  CheckedEntry ce;
  if (!shouldLog(level) || !check(level, msg, ce)) return CheckedEntry();
  // The entry may be written after this logger is gone.
  ce.keep_core_ = core_;
  // The entry's error_output_ is a raw pointer taken from these options, so the state must live as
  // long as the entry.
  ce.keep_state_ = state_;
  return ce;
}

[[gnu::noinline]] void Logger::write(Level level, const Message& msg, std::span<const Field> fields) const {
  CheckedEntry ce;
  if (check(level, msg, ce)) ce.Write(fields);
}

// Stays out of line because CaptureStack(2) counts this function as a frame of its own; inlined,
// one frame too many would be dropped.
[[gnu::noinline]] bool Logger::check(Level level, const Message& msg, CheckedEntry& ce) const {
  ce.entry.level = level;
  ce.entry.time = lib::Now();
  ce.entry.logger_name = state_->name;
  ce.entry.message = msg.text;
  core_->Check(ce.entry, ce);

  // The consequence is set before ce is tested, so that an entry no core accepted still ends the
  // process.
  const LoggerOptions& opts = state_->options;
  if (level == Level::kPanic || (level == Level::kDPanic && opts.development)) ce.after_ = CheckedEntry::After::kAbort;
  else if (level == Level::kFatal) ce.after_ = CheckedEntry::After::kExit;
  if (!ce) return false;

  ce.error_output_ = opts.error_output.get();
  // With no core to print them, caller and stack are not gathered; the result is still true, for
  // the abort or exit.
  if (!ce.HasCores()) return true;
  if (opts.add_caller) {
    ce.entry.caller.defined = true;
    ce.entry.caller.file = msg.where.file_name();
    ce.entry.caller.line = static_cast<int>(msg.where.line());
    ce.entry.caller.function = msg.where.function_name();
  }
  // Frames left out: this function and the Logger method that called it.
  if (opts.stack_level && level >= *opts.stack_level) ce.stack_ = CaptureStack(2);
  return true;
}

// The default options apply: no caller, no stack trace, and DPanic returns after logging.
Logger NewProductionLogger() {
  return Logger(NewCore(NewJSONEncoder(ProductionEncoderConfig()), StderrWriter(), Level::kInfo));
}

Logger NewDevelopmentLogger() {
  LoggerOptions opts;
  opts.add_caller = true;
  opts.stack_level = Level::kWarn;
  opts.development = true;
  return Logger(NewCore(NewConsoleEncoder(DevelopmentEncoderConfig()), StderrWriter(), Level::kDebug),
                std::move(opts));
}

}  // namespace ferni::lib::log
