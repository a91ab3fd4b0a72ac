// Time: an instant with nanosecond precision, plus the zone it is shown in.
// Layout-driven formatting and parsing use a reference moment, Monday,
// 2 January 2006, 15:04:05, zone offset -07:00 ("MST"): a layout is that
// moment written the way the wanted text should look (see layouts.h).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/time/duration.h"

namespace ferni::lib {

// The zone a time is shown in: UTC, the process's local zone (as the C
// library knows it, daylight saving included) or a fixed offset with a name.
class Location {
 public:
  static Location UTC();
  static Location Local();
  // The name is what layouts print for "MST" (kept to 15 bytes); an empty
  // name prints the offset instead.
  static Location Fixed(std::string_view name, int offset_seconds);

  bool IsUTC() const { return kind_ == Kind::kUTC; }
  bool IsLocal() const { return kind_ == Kind::kLocal; }

 private:
  friend class Time;
  enum class Kind : uint8_t { kUTC, kLocal, kFixed };
  static constexpr size_t kMaxName = 15;

  Kind kind_ = Kind::kUTC;
  uint8_t name_size_ = 3;
  char name_[kMaxName] = {'U', 'T', 'C'};
  int32_t offset_ = 0;  // seconds east of UTC

  std::string_view name() const { return {name_, name_size_}; }
  void setName(std::string_view name);
};

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  constexpr Time() = default;

  // The time of the given calendar fields in loc. Fields outside their usual
  // ranges are carried over (month 13 is January of the next year, 25:00 the
  // next day at 01:00). In a local zone, a wall time that a clock change
  // skips or repeats gives one of the instants around it.
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                   const Location& loc);
  // Instants counted from 1970-01-01 UTC, shown in UTC.
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromUnixMilli(int64_t milliseconds);
  static Time FromUnixMicro(int64_t microseconds);
  static Time FromUnixNano(int64_t nanoseconds);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  // Reads text laid out as `layout`. A text without zone is taken as UTC
  // (Parse) or as loc (ParseInLocation). A numeric offset that matches the
  // default zone at that instant gives that zone, another gives a fixed
  // zone; an unknown zone abbreviation gives a fixed zone of offset 0.
  // Errors read: parsing time "x" as "2006-01-02": cannot parse "x" as "2006".
  static Result<Time> Parse(std::string_view layout, std::string_view value);
  static Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  // Wraps outside the years 1678 to 2262, which 64 bits of nanoseconds cover.
  int64_t UnixNano() const;
  // Seconds or milliseconds since the epoch with the rest as fraction, from
  // UnixNano.
  double UnixSecondsFloat() const;
  double UnixMilliFloat() const;
  std::chrono::system_clock::time_point ToSystemClock() const;

  // Calendar fields in the time's zone.
  int64_t Year() const;
  int Month() const;     // 1..12
  int Day() const;       // 1..31
  int Hour() const;      // 0..23
  int Minute() const;    // 0..59
  int Second() const;    // 0..59
  int Nanosecond() const { return nsec_; }
  int Weekday() const;   // 0 = Sunday
  int YearDay() const;   // 1..366

  // The zone's abbreviation (may be empty for a fixed zone) and its offset in
  // seconds east of UTC at this instant.
  std::string_view ZoneName() const { return zone_.name(); }
  int ZoneOffset() const { return zone_.offset_; }

  // The same instant shown in another zone.
  Time UTC() const;
  Time Local() const;
  Time In(const Location& loc) const;

  Time Add(Duration d) const;
  // t - u, saturating at Duration::Min/Max.
  Duration Sub(const Time& u) const;
  // Adds calendar years, months and days, keeping the wall time; the result
  // is normalised as Date does (31 October plus one month is 1 December).
  Time AddDate(int years, int months, int days) const;
  // Rounds down to a multiple of d since the zero time (unchanged when d <= 0).
  Time Truncate(Duration d) const;

  // Comparisons look at the instant alone, never at the zone.
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }

  std::string Format(std::string_view layout) const;
  void AppendFormat(std::string& out, std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  // JSON binding: a quoted RFC 3339 text with up to nine fraction digits.
  // Writing fails for years outside 0..9999, which the form cannot hold;
  // reading null leaves the value unchanged, a failed read leaves the zero
  // time.
  Error MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

 private:
  Time(int64_t sec, int32_t nsec, const Location& zone) : sec_(sec), nsec_(nsec), zone_(zone) {}
  // Builds a time at an instant given in Unix seconds and shown in loc (for a
  // local zone, its offset at that instant is looked up).
  static Time at(int64_t unix_sec, int32_t nsec, const Location& loc);
  // Texts without a zone are taken in default_loc; zone offsets and names
  // are looked up in zone_source.
  static Result<Time> parseWith(std::string_view layout, std::string_view value, const Location& default_loc,
                                const Location& zone_source);
  int64_t localSeconds() const;  // seconds since year 1 on the zone's wall clock

  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  Location zone_;     // for a local zone: the name and offset in force at this instant
};

// Re-reads the local zone from the environment (TZ); the C library reads it
// once otherwise. Meant for start-up and tests that switch zones.
void ReloadLocalZone();

}  // namespace ferni::lib
