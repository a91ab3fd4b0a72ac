// Duration: a signed span of time counted in nanoseconds (about ±292 years),
// with the text form and parser used wherever a configuration names a span.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.h"

namespace ferni::lib {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}

  // Converts a std::chrono duration, truncating toward zero below a
  // nanosecond and saturating at the bounds.
  template <class Rep, class Period>
  static constexpr Duration FromChrono(std::chrono::duration<Rep, Period> d);
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  static constexpr Duration Max() { return Duration(std::numeric_limits<int64_t>::max()); }
  static constexpr Duration Min() { return Duration(std::numeric_limits<int64_t>::min()); }

  // Whole units, truncated toward zero.
  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1'000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1'000'000; }
  // Fractional units; the integer and fractional parts are converted apart so
  // that large spans keep their nanoseconds as far as a double can hold them.
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // Rounds toward zero to a multiple of m (unchanged when m <= 0).
  Duration Truncate(Duration m) const;
  // Rounds half away from zero to a multiple of m (unchanged when m <= 0),
  // saturating at Min/Max.
  Duration Round(Duration m) const;
  // The absolute value; Min gives Max.
  Duration Abs() const;

  // Text form: "1h30m0s", "1.5s", "300ms", "2µs", "0s", "-1m0.5s". Below one
  // second the unit is ms, µs or ns; from one second on hours and minutes
  // appear from the first non-zero one and seconds always end the text.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // JSON binding: a text with units or an integer count of nanoseconds is
  // read; the integer is written. A failed text parse still stores (zero).
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return ns_ == 0; }

  // Arithmetic wraps around on overflow, as machine integers do.
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(wrap(u(a.ns_) + u(b.ns_))); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(wrap(u(a.ns_) - u(b.ns_))); }
  friend constexpr Duration operator-(Duration a) { return Duration(wrap(0 - u(a.ns_))); }
  friend constexpr Duration operator*(Duration a, int64_t n) { return Duration(wrap(u(a.ns_) * u(n))); }
  friend constexpr Duration operator*(int64_t n, Duration a) { return a * n; }
  friend constexpr Duration operator/(Duration a, int64_t n) { return Duration(a.ns_ / n); }
  friend constexpr int64_t operator/(Duration a, Duration b) { return a.ns_ / b.ns_; }
  friend constexpr Duration operator%(Duration a, Duration b) { return Duration(a.ns_ % b.ns_); }
  constexpr Duration& operator+=(Duration o) { return *this = *this + o; }
  constexpr Duration& operator-=(Duration o) { return *this = *this - o; }
  constexpr Duration& operator*=(int64_t n) { return *this = *this * n; }

  friend constexpr auto operator<=>(Duration, Duration) = default;
  friend constexpr bool operator==(Duration, Duration) = default;

 private:
  static constexpr uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60'000'000'000};
inline constexpr Duration kHour{3'600'000'000'000};

// Reads a duration text: an optional sign, then one or more decimal numbers
// (with an optional fraction) each followed by a unit ns, us, µs, μs, ms, s,
// m or h ("1h30m", "-1.5s", "300ms"); "0" alone is zero. A number directly
// followed by d counts that many days of 24 hours ("1.5d", "2d12h"). Texts
// over 1024 bytes are refused.
Result<Duration> ParseDuration(std::string_view text);
// The same syntax without the day unit and without the length limit.
Result<Duration> ParseDurationWithoutDays(std::string_view text);

template <class Rep, class Period>
constexpr Duration Duration::FromChrono(std::chrono::duration<Rep, Period> d) {
  using Seconds = std::chrono::duration<long double>;
  const long double ns = std::chrono::duration_cast<Seconds>(d).count() * 1e9L;
  if (!(ns < 9223372036854775807.0L)) return ns != ns ? Duration() : Max();
  if (!(ns > -9223372036854775808.0L)) return Min();
  if constexpr (std::is_integral_v<Rep>) {
    // Exact integer path when it cannot overflow.
    return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  } else {
    return Duration(static_cast<int64_t>(ns));
  }
}

}  // namespace ferni::lib
