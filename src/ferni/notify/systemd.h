// Status reports to systemd: newline-separated assignments in one datagram
// to the unix socket named by NOTIFY_SOCKET (a path, or "@" and an abstract
// name).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ferni/notify/notify.h"

namespace ferni::notify {

class SystemdChannel final : public StatusChannel {
 public:
  explicit SystemdChannel(std::string socket) : socket_(std::move(socket)) {}

  // Reloading: RELOADING=1 with MONOTONIC_USEC once the service has been
  // ready, else only a STATUS text; ready: READY=1; stopping: STOPPING=1;
  // error: a STATUS text with the error, and ERRNO when the code is not 0.
  lib::Error Send(const Status& status, Change change, const lib::Error& cause) override;

  // The datagram one report becomes (and the channel's memory of it).
  std::string message(const Status& status, Change change, const lib::Error& cause);

 private:
  std::string socket_;
  // Reports come one at a time (StatusChannel), so these need no lock.
  bool ready_sent_ = false;
  bool failed_since_reload_ = false;
};

// A channel to the socket in NOTIFY_SOCKET; nullptr when it is unset or empty.
std::shared_ptr<StatusChannel> SystemdChannelFromEnvironment();

// Sends one datagram to a notify socket address.
lib::Error sendNotification(std::string_view socket, std::string_view message);

}  // namespace ferni::notify
