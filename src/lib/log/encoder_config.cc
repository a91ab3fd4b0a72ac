/*
 * Turns names from configurations into the forms that encoders write, and builds two ready-made
 * configurations. The lookups share no state and report no failure. An unknown name falls through
 * to a fallback: a custom layout for times, seconds for durations, and no level at all for levels.
 */
#include "lib/log/encoder_config.h"

#include "lib/time/layouts.h"

namespace ferni::lib::log {

TimeForm TimeFormNamed(std::string_view name, bool local) {
  TimeForm f;
  f.local = local;
  using K = TimeForm::Kind;
  if (name.empty() || name == "unix_seconds_float") {
    f.kind = K::kUnixSecondsFloat;
  } else if (name == "unix_milli_float") {
    f.kind = K::kUnixMilliFloat;
  } else if (name == "unix_nano") {
    f.kind = K::kUnixNano;
  } else if (name == "iso8601") {
    f.kind = K::kISO8601;
  } else {
    // Matching is exact, so "ISO8601" in capitals ends here and becomes a custom layout of that
    // very text.
    f.kind = K::kLayout;
    if (name == "wall") f.layout = "2006/01/02 15:04:05";
    else if (name == "wall_milli") f.layout = "2006/01/02 15:04:05.000";
    else if (name == "wall_nano") f.layout = "2006/01/02 15:04:05.000000000";
    else if (name == "rfc3339") f.layout = kRFC3339;
    else if (name == "rfc3339_nano") f.layout = kRFC3339Nano;
    else if (name == "common_log") f.layout = "02/Jan/2006:15:04:05 -0700";
    else f.layout = name;
  }
  return f;
}

DurationForm DurationFormNamed(std::string_view name) {
  if (name == "ns" || name == "nano" || name == "nanos") return DurationForm::kNanos;
  if (name == "ms" || name == "milli" || name == "millis") return DurationForm::kMillis;
  if (name == "string") return DurationForm::kString;
  return DurationForm::kSeconds;
}

// Only the empty name gets the lower-case default; "Upper" matches nothing and gives kNone, which
// drops the level from the line.
LevelForm LevelFormNamed(std::string_view name) {
  if (name.empty() || name == "lower") return LevelForm::kLower;
  if (name == "upper") return LevelForm::kUpper;
  if (name == "color") return LevelForm::kColor;
  return LevelForm::kNone;
}

EncoderConfig ProductionEncoderConfig() { return EncoderConfig(); }

EncoderConfig DevelopmentEncoderConfig() {
  EncoderConfig c;
  c.level_form = LevelForm::kUpper;
  c.time_form.kind = TimeForm::Kind::kISO8601;
  c.duration_form = DurationForm::kString;
  return c;
}

}  // namespace ferni::lib::log
