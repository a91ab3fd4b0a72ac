// What the JSON and console encoders write and how: the keys of the entry's
// own elements, the line ending, and the forms of levels, times and
// durations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferni::lib::log {

enum class LevelForm : uint8_t {
  kNone,   // the level is not written at all
  kLower,  // "info"
  kUpper,  // "INFO"
  kColor,  // "INFO" in its terminal colour
};

enum class DurationForm : uint8_t {
  kSeconds,  // floating-point seconds
  kNanos,    // whole nanoseconds
  kMillis,   // whole milliseconds, truncated toward zero
  kString,   // "1.5ms", "1h2m3.5s"
};

struct TimeForm {
  enum class Kind : uint8_t {
    kUnixSecondsFloat,
    kUnixMilliFloat,
    kUnixNano,
    kISO8601,  // local time with milliseconds and a numeric zone
    kLayout,   // `layout`, in UTC or (with `local`) in the local zone
  };
  Kind kind = Kind::kUnixSecondsFloat;
  std::string layout;
  bool local = false;
};

// The forms named in configurations. Time: "" and "unix_seconds_float",
// "unix_milli_float", "unix_nano", "iso8601", "wall", "wall_milli",
// "wall_nano", "rfc3339", "rfc3339_nano", "common_log", and any other text as
// a custom layout. Duration: "ns"/"nano"/"nanos", "ms"/"milli"/"millis",
// "string", everything else seconds. Level: "" and "lower", "upper",
// "color", anything else none. Names match exactly.
TimeForm TimeFormNamed(std::string_view name, bool local);
DurationForm DurationFormNamed(std::string_view name);
LevelForm LevelFormNamed(std::string_view name);

struct EncoderConfig {
  // An empty key leaves its element out of every line.
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  std::string caller_key = "caller";
  std::string stacktrace_key = "stacktrace";
  std::string line_ending = "\n";  // empty counts as a line feed
  LevelForm level_form = LevelForm::kLower;
  TimeForm time_form;
  DurationForm duration_form = DurationForm::kSeconds;
  // Between the leading columns of a console line (time, level, name,
  // caller, message, fields).
  std::string console_separator = "\t";
};

// The defaults above: keys msg, level, ts, logger, caller, stacktrace; lower
// case levels; times and durations as floating-point seconds.
EncoderConfig ProductionEncoderConfig();
// For people reading a console: capital levels, ISO 8601 local times,
// durations as text.
EncoderConfig DevelopmentEncoderConfig();

}  // namespace ferni::lib::log
