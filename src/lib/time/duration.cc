#include "lib/time/duration.h"

namespace ferni::lib {

namespace {

// Writes the fraction v / 10^prec right-aligned before `end`, dropping
// trailing zeros (and the point when nothing remains). Returns the new start
// and leaves the integer part in v.
char* putFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* putInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

double Duration::Seconds() const {
  const int64_t sec = ns_ / 1'000'000'000;
  const int64_t nsec = ns_ % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  const int64_t min = ns_ / kMinute.ns_;
  const int64_t nsec = ns_ % kMinute.ns_;
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  const int64_t hour = ns_ / kHour.ns_;
  const int64_t nsec = ns_ % kHour.ns_;
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  const auto lessThanHalf = [](int64_t x, int64_t y) { return u(x) + u(x) < u(y); };
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (lessThanHalf(r, m.ns_)) return Duration(ns_ + r);
    const Duration d1 = *this - m + Duration(r);
    return d1 < *this ? d1 : Min();
  }
  if (lessThanHalf(r, m.ns_)) return Duration(ns_ - r);
  const Duration d1 = *this + m - Duration(r);
  return d1 > *this ? d1 : Max();
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == std::numeric_limits<int64_t>::min()) return Max();
  return Duration(-ns_);
}

void Duration::AppendTo(std::string& out) const {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  uint64_t v = u(ns_);
  const bool neg = ns_ < 0;
  if (neg) v = 0 - v;

  if (v < 1'000'000'000) {
    // Below one second a smaller unit reads better: 1.2ms, not 0.0012s.
    *--w = 's';
    int prec = 0;
    if (v == 0) {
      out += "0s";
      return;
    } else if (v < 1'000) {
      *--w = 'n';
    } else if (v < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 micro sign
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = putFraction(w, v, prec);
    w = putInt(w, v);
  } else {
    *--w = 's';
    w = putFraction(w, v, 9);
    w = putInt(w, v % 60);
    v /= 60;
    if (v > 0) {
      *--w = 'm';
      w = putInt(w, v % 60);
      v /= 60;
      // Hours are the largest unit: days differ in length.
      if (v > 0) {
        *--w = 'h';
        w = putInt(w, v);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

std::string Duration::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

}  // namespace ferni::lib
