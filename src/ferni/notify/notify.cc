/*
 * Keeps one process-wide record of the last status and hands each accepted report to the installed
 * channel. Reloading, Ready and Error go through setStatus, which takes the lock; Stopping takes
 * it itself, so that raising the stopping flag and sending its report are one step. The lock is
 * held across Send, so a channel that called back into these functions would deadlock.
 */
#include "ferni/notify/notify.h"

#include <mutex>

#include "ferni/notify/systemd.h"

namespace ferni::notify {

namespace {

struct ServiceStatus {
  std::mutex mu;
  std::shared_ptr<StatusChannel> channel;
  Status last{.State = kStartPending};
  bool stopping = false;
};

ServiceStatus& serviceStatus() {
  // Built on first use and never deleted, so a report made during static destruction still finds a
  // live mutex.
  static ServiceStatus* s = [] {
    auto* status = new ServiceStatus;
    status->channel = SystemdChannelFromEnvironment();
    return status;
  }();
  return *s;
}

void setStatusLocked(ServiceStatus& s, const Status& status, Change change, const lib::Error& cause) {
  // After Stopping, a late Ready returns here before it touches last or the channel; Error passes
  // because its state is kStopPending.
  if (s.stopping && status.State != kStopPending && status.State != kStopped) return;
  s.last = status;
  if (s.channel) (void)s.channel->Send(status, change, cause);
}

void setStatus(const Status& status, Change change, const lib::Error& cause = {}) {
  ServiceStatus& s = serviceStatus();
  std::lock_guard lock(s.mu);
  setStatusLocked(s, status, change, cause);
}

}  // namespace

void SetGlobalStatus(std::shared_ptr<StatusChannel> channel) {
  ServiceStatus& s = serviceStatus();
  std::lock_guard lock(s.mu);
  s.channel = std::move(channel);
  if (s.channel) {
    (void)s.channel->Send(s.last, Change::kCurrent, {});
  } else {
    s.last = Status{.State = kStartPending};
    // The only way back from Stopping: installing another channel leaves the flag set.
    s.stopping = false;
  }
}

void Interrogate() {
  ServiceStatus& s = serviceStatus();
  std::lock_guard lock(s.mu);
  if (s.channel) (void)s.channel->Send(s.last, Change::kCurrent, {});
}

lib::Error Stopping() {
  ServiceStatus& s = serviceStatus();
  std::lock_guard lock(s.mu);
  s.stopping = true;
  setStatusLocked(s, Status{.State = kStopPending}, Change::kStopping, {});
  return {};
}

void Reloading() { setStatus(Status{.State = kStartPending}, Change::kReloading); }

void Ready() { setStatus(Status{.State = kRunning, .Accepts = kAcceptStop | kAcceptShutdown}, Change::kReady); }

void Error(const lib::Error& err, uint32_t code) {
  setStatus(Status{.State = kStopPending, .ServiceSpecificExitCode = code}, Change::kError, err);
}

Status LastStatus() {
  ServiceStatus& s = serviceStatus();
  std::lock_guard lock(s.mu);
  return s.last;
}

}  // namespace ferni::notify
