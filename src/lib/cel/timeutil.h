// Calendar arithmetic, RFC 3339 timestamps, duration texts and time zones
// for the timestamp and duration values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::cel {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the range of timestamps.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;
// About 10000 years either way, the range of durations.
inline constexpr int64_t kMaxDurationSeconds = 315576000000;

struct Civil {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;   // 0 = Sunday
  int yearday = 0;   // 0-based
};

Civil CivilFromUnix(int64_t seconds);
int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"; 'T' and 'Z' in either case).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};
Result<Timestamp> ParseTimestamp(std::string_view text);
bool TimestampInRange(int64_t seconds);

// Sequences of decimal numbers with units h, m, s, ms, us (or µs), ns, with
// an optional sign: "1h30m", "-1.5s", "0".
struct DurationParts {
  int64_t seconds = 0;
  int32_t nanos = 0;  // same sign as seconds
};
Result<DurationParts> ParseDuration(std::string_view text);
bool DurationInRange(int64_t seconds);
// Normalises seconds and nanos (any range of nanos) into a duration with one
// sign; false on overflow.
bool NormalizeDuration(int64_t seconds, int64_t nanos, DurationParts& out);

// The offset east of UTC, in seconds, of the zone named `zone` at the given
// instant: "UTC", "Z", "+01:00", "-0530", "+5", or an IANA name from the
// system's zone database ("Europe/Paris").
Result<int64_t> ZoneOffset(std::string_view zone, int64_t unix_seconds);

}  // namespace ferni::lib::cel
