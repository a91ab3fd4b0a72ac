// The standard structured-logging interface: a Slogger writes records
// (level, time, message, source position, attributes) through a handler,
// which may add attributes and open groups for the records that follow.
// Attributes are fields; a group is an object of attributes.
//
// NewCoreSlogHandler bridges the interface onto a core of the structured
// logger, so both interfaces end in the same logs.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/log/core.h"
#include "lib/log/field.h"
#include "lib/log/logger.h"

namespace ferni::lib::log {

// Levels are integers with room between the named ones.
enum class SlogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The structured logger's level for a standard level: error from kError
// on, warn from kWarn, info from kInfo, debug below.
Level LevelOfSlog(SlogLevel level);

// What a record is logged with. Callers derive from it to carry their own
// context (a request's, say); handlers look for that with dynamic_cast.
class SlogContext {
 public:
  virtual ~SlogContext() = default;
};
// The context of records logged without one.
const SlogContext& BackgroundSlogContext();

struct SlogRecord {
  lib::Time time;
  SlogLevel level = SlogLevel::kInfo;
  std::string_view message;
  SourceLocation source;
  std::span<const Field> attrs;
};

class SlogHandler {
 public:
  virtual ~SlogHandler() = default;
  virtual bool Enabled(const SlogContext& ctx, SlogLevel level) const = 0;
  virtual lib::Error Handle(const SlogContext& ctx, const SlogRecord& record) const = 0;
  // A handler whose records carry these attributes (inside the groups
  // opened so far).
  virtual std::shared_ptr<const SlogHandler> WithAttrs(std::span<const Field> attrs) const = 0;
  // A handler whose later attributes go inside a group of this name.
  virtual std::shared_ptr<const SlogHandler> WithGroup(std::string_view name) const = 0;
};
using SlogHandlerPtr = std::shared_ptr<const SlogHandler>;

// A group attribute: the attributes as one object under key. An empty key
// puts them into the enclosing object; a group without attributes is left
// out.
Field Group(FieldKey key, std::vector<Field> attrs);

class Slogger {
 public:
  explicit Slogger(SlogHandlerPtr handler) : handler_(std::move(handler)) {}

  const SlogHandlerPtr& handler() const { return handler_; }

  Slogger With(std::span<const Field> attrs) const;
  template <class... F>
    requires(std::convertible_to<F, Field> && ...)
  Slogger With(F&&... attrs) const {
    if constexpr (sizeof...(F) == 0) {
      return *this;
    } else {
      const Field array[] = {Field(std::forward<F>(attrs))...};
      return With(std::span<const Field>(array));
    }
  }
  // An empty name changes nothing.
  Slogger WithGroup(std::string_view name) const;

  bool Enabled(const SlogContext& ctx, SlogLevel level) const { return handler_->Enabled(ctx, level); }

  template <class... F>
    requires(std::convertible_to<F, Field> && ...)
  void Log(const SlogContext& ctx, SlogLevel level, Message msg, F&&... attrs) const {
    if (!Enabled(ctx, level)) return;
    if constexpr (sizeof...(F) == 0) {
      write(ctx, level, msg, {});
    } else {
      const Field array[] = {Field(std::forward<F>(attrs))...};
      write(ctx, level, msg, array);
    }
  }

#define FERNI_SLOG_LEVEL_METHOD(name, level)                                               \
  template <class... F>                                                                    \
    requires(std::convertible_to<F, Field> && ...)                                         \
  void name(Message msg, F&&... attrs) const {                                             \
    Log(BackgroundSlogContext(), level, msg, std::forward<F>(attrs)...);                   \
  }                                                                                        \
  template <class... F>                                                                    \
    requires(std::convertible_to<F, Field> && ...)                                         \
  void name##Context(const SlogContext& ctx, Message msg, F&&... attrs) const {            \
    Log(ctx, level, msg, std::forward<F>(attrs)...);                                       \
  }
  FERNI_SLOG_LEVEL_METHOD(Debug, SlogLevel::kDebug)
  FERNI_SLOG_LEVEL_METHOD(Info, SlogLevel::kInfo)
  FERNI_SLOG_LEVEL_METHOD(Warn, SlogLevel::kWarn)
  FERNI_SLOG_LEVEL_METHOD(Error, SlogLevel::kError)
#undef FERNI_SLOG_LEVEL_METHOD

 private:
  void write(const SlogContext& ctx, SlogLevel level, const Message& msg, std::span<const Field> attrs) const;

  SlogHandlerPtr handler_;
};

struct CoreSlogOptions {
  // The logger name of every record.
  std::string name;
  // Records carry their source file and line.
  bool add_caller = false;
  // Records at and above this level carry a stack trace; none when unset.
  std::optional<Level> stack_level = Level::kError;
};

// A handler that writes records as entries of the core: groups become
// nested objects (opened only once an attribute goes into them), handler
// attributes become the core's context fields.
SlogHandlerPtr NewCoreSlogHandler(CorePtr core, CoreSlogOptions options = {});

}  // namespace ferni::lib::log
