// Active health checks of the reverse proxy: one timer per handler sweeps
// its static upstreams, probing each with a request through the handler's
// transport, and flips an upstream's health after enough failed or passed
// probes, emitting "unhealthy" or "healthy" once per flip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/http/url.h"

namespace ferni::fernihttp::reverseproxy {

class Handler;
class Upstream;
class activeHealthChecker;

// ---- the verdict of one probe ----

// Whether a response status passes: an exact code, a class (expect below
// 100: 2 means 200-299), or any 2xx when expect is 0.
bool healthStatusExpected(int expect, int status);

// How much of a probe's body is read for the body check: max_size when set,
// else a cap of our own, so that a huge or endless body cannot fill memory.
inline constexpr int64_t kDefaultHealthBodyLimit = int64_t{1} << 20;
int64_t healthBodyLimit(int64_t maxSize);

// The thresholds of active checks, after their defaults.
struct activeHealthSettings {
  int passes = 1;
  int fails = 1;
};

// Counts one probe result on an upstream's active counters. Returns +1 when
// this result turned the upstream healthy, -1 when it turned it unhealthy,
// 0 otherwise. A transition resets both counters; counters count results
// since the last transition, not consecutive ones.
int countActiveResult(Upstream& u, bool passed, const activeHealthSettings& s, lib::Error* countErr);

// The probe's scheme: "https" when the transport dials upstreams with TLS
// and the port is not one it excepts; the URL is left alone otherwise.
void overrideHealthCheckScheme(const Module* transport, lib::http::URL& u, std::string_view port);

// Holds a handler's checker and stops it when dropped, so that no probe
// touches the handler after it is gone.
class activeHealthCheckerHandle {
 public:
  activeHealthCheckerHandle() = default;
  // A copied handler has no checker of its own.
  activeHealthCheckerHandle(const activeHealthCheckerHandle&) {}
  activeHealthCheckerHandle& operator=(const activeHealthCheckerHandle&) {
    reset();
    return *this;
  }
  ~activeHealthCheckerHandle() { reset(); }

  void set(std::shared_ptr<activeHealthChecker> c);
  // Starts the checker's task under ctx (the handler's): a sweep at once,
  // then one every interval until ctx ends or the checker is stopped.
  void start(const lib::async::Ctx& ctx);
  // Stops the checker: no sweep starts and no probe result counts after it.
  void reset();
  activeHealthChecker* get() const { return checker_.get(); }

 private:
  std::shared_ptr<activeHealthChecker> checker_;
};

}  // namespace ferni::fernihttp::reverseproxy
