// Test helper: runs a test under a given TZ value and restores the previous
// one afterwards. POSIX rule strings ("CET-1CEST,M3.5.0,M10.5.0/3") need no
// zone database on the machine.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "lib/time/time.h"

namespace ferni::lib {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    ReloadLocalZone();
  }
  ~ScopedTZ() {
    if (previous_) setenv("TZ", previous_->c_str(), 1);
    else unsetenv("TZ");
    ReloadLocalZone();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Central European time with its daylight saving rule.
inline constexpr const char* kCentralEuropeTZ = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace ferni::lib
