/*
 * Sets integer socket options through one setsockopt wrapper and builds the keep-alive setup on
 * it, turning nanosecond durations into whole seconds and stopping at the first option that fails.
 */
#include "lib/net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ferni::lib::net {
namespace {

// Callers rule out negative durations first; 1.2 s gives 2 and 1 ns gives 1.
int keepAliveSeconds(Duration d, int fallback) {
  if (d.Nanoseconds() == 0) return fallback;
  // Rounded up to whole seconds, at least one.
  const int64_t secs = (d.Nanoseconds() + 999'999'999) / 1'000'000'000;
  // An int64 of nanoseconds can hold about 9.2 billion seconds, so the upper bound keeps the cast
  // to int in range.
  return static_cast<int>(std::clamp<int64_t>(secs, 1, INT32_MAX));
}

}  // namespace

Error SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return SysErrorFromErrno("setsockopt");
  return {};
}

Error ApplyKeepAlive(int fd, const KeepAliveConfig& ka) {
  constexpr int kDefaultSeconds = 15, kDefaultCount = 9;
  // A failure here or below returns without undoing earlier options, so keep-alive can stay on
  // with only some timings applied.
  if (Error err = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
  if (ka.idle.Nanoseconds() >= 0)
    if (Error err = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds(ka.idle, kDefaultSeconds))) return err;
  if (ka.interval.Nanoseconds() >= 0)
    if (Error err = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds(ka.interval, kDefaultSeconds)))
      return err;
  if (ka.count >= 0)
    if (Error err = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, ka.count == 0 ? kDefaultCount : ka.count)) return err;
  return {};
}

}  // namespace ferni::lib::net
