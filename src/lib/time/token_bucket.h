// A token-bucket limiter: up to burst tokens, refilled at rate per second.
// Not synchronised: meant for one owner (one event loop).
#pragma once

#include <algorithm>
#include <chrono>

namespace ferni::lib {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full.
  TokenBucket(double rate_per_second, double burst, Clock::time_point now = Clock::now())
      : rate_(rate_per_second), burst_(burst), tokens_(burst), last_(now) {}

  // Takes one token when there is one.
  bool Take(Clock::time_point now = Clock::now()) {
    if (now > last_) {
      tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
      last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_, burst_, tokens_;
  Clock::time_point last_;
};

}  // namespace ferni::lib
