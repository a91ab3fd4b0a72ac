// The process's local zone as the C library describes it at an instant.
#pragma once

#include <cstdint>
#include <string_view>

namespace ferni::lib::time_internal {

struct LocalZone {
  int32_t offset = 0;     // seconds east of UTC
  std::string_view name;  // abbreviation; stays valid until the zone is reloaded
};

// The local zone in force at unix_sec; UTC with offset 0 when the C library
// cannot tell (an instant beyond its calendar).
LocalZone LocalZoneAt(int64_t unix_sec);

// Re-reads TZ and forgets cached answers.
void ReloadLocalZoneInfo();

}  // namespace ferni::lib::time_internal
