/*
 * Builds times from calendar fields or Unix counts, converts them back, and does arithmetic on
 * them. A Time keeps UTC seconds since year 1 with nanoseconds in [0, 1e9), and beside them a zone
 * whose offset is added when calendar fields are read. Date, FromUnix, In and Add all end in at(),
 * which shifts Unix seconds to year 1 and, for a local zone, stores the offset and name in force
 * at that instant. Comparisons and Sub therefore work on the stored counts without regard to the
 * zone.
 */
#include "lib/time/time.h"

#include <algorithm>

#include "lib/time/civil.h"
#include "lib/time/local_zone.h"

namespace ferni::lib {

namespace {

using namespace time_internal;

// Seconds since year 1 times 1e9 do not fit 64 bits for present-day times: about 6.4e10 seconds
// give 6.4e19, above the limit of 9.2e18.
__extension__ typedef __int128 Int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Wrapping arithmetic for the Unix conversions that may leave 64 bits.
int64_t wrappingMulAdd(int64_t a, int64_t b, int64_t c) {
  // Unsigned arithmetic wraps modulo 2^64, where signed overflow would be undefined. Negative
  // values still come out right: -1, 1000 and 999 give -1.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b) + static_cast<uint64_t>(c));
}

}  // namespace

// ---- Location ----

void Location::setName(std::string_view name) {
  // Longer names are cut at 15 bytes. No terminator is stored, so name() depends on this size.
  name_size_ = static_cast<uint8_t>(std::min(name.size(), kMaxName));
  std::copy_n(name.data(), name_size_, name_);
}

Location Location::UTC() { return Location(); }

Location Location::Local() {
  Location loc;
  // The offset stays 0 and the name a placeholder until at() fills them in for a given instant.
  loc.kind_ = Kind::kLocal;
  loc.setName("Local");
  return loc;
}

Location Location::Fixed(std::string_view name, int offset_seconds) {
  Location loc;
  loc.kind_ = Kind::kFixed;
  loc.offset_ = offset_seconds;
  loc.setName(name);
  return loc;
}

// Times built earlier keep the offset and name copied into them.
void ReloadLocalZone() { ReloadLocalZoneInfo(); }

// ---- construction ----

Time Time::at(int64_t unix_sec, int32_t nsec, const Location& loc) {
  Location zone = loc;
  // The kind stays kLocal in the copy, so Add and AddDate look the zone up again: a CET winter
  // time moved into summer gets offset 7200 instead of 3600.
  if (loc.kind_ == Location::Kind::kLocal) {
    const LocalZone local = LocalZoneAt(unix_sec);
    zone.offset_ = local.offset;
    // The name is copied because the looked-up view is valid only until the zone is reloaded.
    zone.setName(local.name);
  }
  return Time(unix_sec + kYear1ToUnix, nsec, zone);
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                const Location& loc) {
  // Counting months from 0 lets floor division carry both ways: month 13 gives year + 1 and
  // January, month 0 gives year - 1 and December.
  const int64_t month0 = static_cast<int64_t>(month) - 1;
  year += FloorDiv(month0, 12);
  const int norm_month = static_cast<int>(FloorMod(month0, 12)) + 1;
  // Flooring keeps nsec non-negative: -1 ns becomes a carry of -1 second and 999999999 ns.
  const int64_t carry_sec = FloorDiv(nanosecond, kNanosPerSecond);
  const auto nsec = static_cast<int32_t>(FloorMod(nanosecond, kNanosPerSecond));

  // The day is added to the first of the month, so day 0 is the last day of the month before.
  const int64_t days = DaysFromCivil(year, norm_month, 1) + (static_cast<int64_t>(day) - 1);
  // The wall-clock reading, counted as if it were UTC.
  const int64_t wall = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                       static_cast<int64_t>(minute) * 60 + second + carry_sec;
  int64_t unix_sec = wall;
  switch (loc.kind_) {
    case Location::Kind::kUTC:
      break;
    case Location::Kind::kFixed:
      // Offsets count east of UTC, so 12:00 at +3600 is 11:00 UTC.
      unix_sec -= loc.offset_;
      break;
    case Location::Kind::kLocal: {
      // The offset in force near the wall time; when the instant it gives
      // falls under another offset (a clock change lies between), use that.
      const int32_t guess = LocalZoneAt(wall).offset;
      // With CET and a change to summer time at 01:00 UTC, wall time 01:30 first guesses 7200, but
      // 23:30 UTC lies before the change, so 3600 is used and 00:30 UTC is right. The skipped
      // 02:30 also ends with 3600 and is shown as 03:30.
      const int32_t actual = LocalZoneAt(wall - guess).offset;
      unix_sec = wall - actual;
      break;
    }
  }
  return at(unix_sec, nsec, loc);
}

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  seconds += FloorDiv(nanoseconds, kNanosPerSecond);
  return at(seconds, static_cast<int32_t>(FloorMod(nanoseconds, kNanosPerSecond)), Location::UTC());
}

// Flooring handles times before 1970: -1 ms is second -1 plus 999 ms.
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(FloorDiv(ms, 1'000), FloorMod(ms, 1'000) * 1'000'000); }
Time Time::FromUnixMicro(int64_t us) { return FromUnix(FloorDiv(us, 1'000'000), FloorMod(us, 1'000'000) * 1'000); }
Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

// ---- Unix forms ----

int64_t Time::Unix() const { return sec_ - kYear1ToUnix; }
int64_t Time::UnixMilli() const { return wrappingMulAdd(Unix(), 1'000, nsec_ / 1'000'000); }
int64_t Time::UnixMicro() const { return wrappingMulAdd(Unix(), 1'000'000, nsec_ / 1'000); }
int64_t Time::UnixNano() const { return wrappingMulAdd(Unix(), kNanosPerSecond, nsec_); }
// A double holds 53 bits, so present-day counts near 1.7e18 are rounded to multiples of 256 ns.
double Time::UnixSecondsFloat() const { return static_cast<double>(UnixNano()) / 1e9; }
double Time::UnixMilliFloat() const { return static_cast<double>(UnixNano()) / 1e6; }

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

// ---- calendar fields ----

int64_t Time::localSeconds() const { return sec_ + zone_.offset_; }

int64_t Time::Year() const {
  // Flooring puts one second before 1970 on day -1, 31 December 1969, where plain division would
  // give day 0.
  return CivilFromDays(FloorDiv(localSeconds() - kYear1ToUnix, kSecondsPerDay)).year;
}
int Time::Month() const {
  return CivilFromDays(FloorDiv(localSeconds() - kYear1ToUnix, kSecondsPerDay)).month;
}
int Time::Day() const { return CivilFromDays(FloorDiv(localSeconds() - kYear1ToUnix, kSecondsPerDay)).day; }
// Year 1 starts at midnight, so no shift to 1970 is needed. The floored remainder matters when a
// negative offset takes the sum below zero: -3600 gives hour 23.
int Time::Hour() const { return static_cast<int>(FloorMod(localSeconds(), kSecondsPerDay) / 3600); }
int Time::Minute() const { return static_cast<int>(FloorMod(localSeconds(), 3600) / 60); }
int Time::Second() const { return static_cast<int>(FloorMod(localSeconds(), 60)); }
int Time::Weekday() const {
  return WeekdayFromDays(FloorDiv(localSeconds() - kYear1ToUnix, kSecondsPerDay));
}
int Time::YearDay() const {
  const int64_t days = FloorDiv(localSeconds() - kYear1ToUnix, kSecondsPerDay);
  return static_cast<int>(days - DaysFromCivil(CivilFromDays(days).year, 1, 1)) + 1;
}

// ---- zones ----

Time Time::UTC() const { return In(Location::UTC()); }
Time Time::Local() const { return In(Location::Local()); }
Time Time::In(const Location& loc) const { return at(Unix(), nsec_, loc); }

// ---- arithmetic ----

Time Time::Add(Duration d) const {
  int64_t sec = Unix() + d.Nanoseconds() / kNanosPerSecond;
  // Quotient and remainder are cut toward zero, so nsec lies between -1e9 and 2e9 and one carry is
  // enough. Adding -1 ns to a whole second gives the second before and 999999999 ns.
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    sec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    sec--;
    nsec += kNanosPerSecond;
  }
  return at(sec, static_cast<int32_t>(nsec), zone_);
}

Duration Time::Sub(const Time& u) const {
  const Int128 diff = static_cast<Int128>(sec_ - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (diff > Duration::Max().Nanoseconds()) return Duration::Max();
  if (diff < Duration::Min().Nanoseconds()) return Duration::Min();
  return Duration(static_cast<int64_t>(diff));
}

Time Time::AddDate(int years, int months, int days) const {
  const CivilDate date = CivilFromDays(FloorDiv(localSeconds() - kYear1ToUnix, kSecondsPerDay));
  // Date settles years and months before days: 31 January plus one month and one day is 32
  // February, which is 4 March in a common year.
  return Date(date.year + years, date.month + months, date.day + days, Hour(), Minute(), Second(), nsec_, zone_);
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples count from the zero time in UTC, so truncating to 24 hours gives midnight UTC, not
  // local midnight.
  const Int128 total = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_;
  Int128 rem = total % d.Nanoseconds();
  // The remainder takes the sign of the dividend. For 1 ns before the zero time and d of 1 s, -1
  // becomes 999999999, which rounds down to -1 s.
  if (rem < 0) rem += d.Nanoseconds();
  return Add(Duration(-static_cast<int64_t>(rem)));
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace ferni::lib
