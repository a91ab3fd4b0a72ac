// Service status reports: what the service manager is told about the
// process's state (loading a configuration, running, stopping). The state
// machine is the same whatever the service manager; a StatusChannel carries
// each report to it. Without a channel, reports only update the last status.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/error.h"

namespace ferni::notify {

// Service states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
// Controls a running service accepts.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t ProcessId = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

// Which report a status comes from: some service managers are told about
// the change rather than the state it leads to.
enum class Change : uint8_t {
  kCurrent,    // the last status again (SetGlobalStatus, Interrogate)
  kReloading,  // a configuration starts loading
  kReady,      // a load has finished
  kStopping,   // the process is exiting
  kError,      // a load failed
};

// Where reports go. Send is called with the reports' lock held, so reports
// arrive one at a time, in order; its error is not acted upon.
class StatusChannel {
 public:
  virtual ~StatusChannel() = default;
  virtual lib::Error Send(const Status& status, Change change, const lib::Error& cause) = 0;
};

// Installs the channel and sends it the last status at once. With none, forgets
// the channel, sets the last status back to start pending and lets running be
// reported again. At process start the channel is the service manager's when
// the environment names one (see systemd.h).
void SetGlobalStatus(std::shared_ptr<StatusChannel> channel);
// Sends the last status again, when there is a channel.
void Interrogate();

// From now on only stop pending and stopped are reported. Never fails.
lib::Error Stopping();
// Start pending.
void Reloading();
// Running, accepting stop and shutdown.
void Ready();
// Stop pending, with code as the service-specific exit code.
void Error(const lib::Error& err, uint32_t code);

// The last status reported.
Status LastStatus();

}  // namespace ferni::notify
