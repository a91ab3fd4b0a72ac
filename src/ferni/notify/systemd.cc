/*
 * Turns status reports into systemd notification datagrams and sends them over a unix socket. Send
 * asks message for the text, which also updates the two flags that shape later texts, then passes
 * it to sendNotification; an empty text sends nothing. Each notification opens its own socket, so
 * the channel keeps no descriptor between reports.
 */
#include "ferni/notify/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/base/files.h"
#include "lib/base/format.h"

namespace ferni::notify {

namespace {

// A STATUS text is one line, and need not carry a whole error chain.
constexpr size_t kMaxStatusText = 512;

void appendStatusText(std::string& out, std::string_view text) {
  out += "STATUS=";
  if (text.size() > kMaxStatusText) text = text.substr(0, kMaxStatusText);
  // A line feed inside the text would start a new assignment, so each line break becomes one
  // space.
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole microseconds: 5 s and 2,500 ns give 5,000,002, the rest being dropped.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

std::string SystemdChannel::message(const Status& status, Change change, const lib::Error& cause) {
  // A repeated status carries no change of its own, so one is derived from its state and takes the
  // same path below, flags included. kStopped has no counterpart and gives an empty text, which
  // Send skips.
  if (change == Change::kCurrent) {
    switch (status.State) {
      case kRunning: change = Change::kReady; break;
      case kStopPending: change = Change::kStopping; break;
      case kStartPending: change = Change::kReloading; break;
      default: return {};
    }
  }
  std::string msg;
  switch (change) {
    case Change::kReloading:
      // A new load clears the failure, so the Ready that ends it shows Running again.
      failed_since_reload_ = false;
      if (ready_sent_) msg = lib::Sprintf("RELOADING=1\nMONOTONIC_USEC=%d\n", monotonicMicros());
      appendStatusText(msg, "Loading configuration");
      break;
    case Change::kReady:
      ready_sent_ = true;
      msg = "READY=1";
      // a failed reload keeps its STATUS text until the next load
      if (!failed_since_reload_) {
        msg += "\n";
        appendStatusText(msg, "Running");
      }
      break;
    case Change::kStopping:
      msg = "STOPPING=1\n";
      appendStatusText(msg, "Stopping");
      break;
    case Change::kError:
      failed_since_reload_ = true;
      appendStatusText(msg, "Configuration failed to load: " + (cause ? cause.message() : std::string("unknown error")));
      if (status.ServiceSpecificExitCode != 0) msg += lib::Sprintf("\nERRNO=%d", status.ServiceSpecificExitCode);
      break;
    case Change::kCurrent:
      break;
  }
  return msg;
}

lib::Error SystemdChannel::Send(const Status& status, Change change, const lib::Error& cause) {
  std::string msg = message(status, change, cause);
  if (msg.empty()) return {};
  return sendNotification(socket_, msg);
}

std::shared_ptr<StatusChannel> SystemdChannelFromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return nullptr;
  return std::make_shared<SystemdChannel>(socket);
}

lib::Error sendNotification(std::string_view socket, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  // A usable address has its leading character and at least one more, so "@" alone is refused.
  if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@'))
    return lib::Errorf("unsupported notify socket address %q", socket);
  // Strictly shorter than sun_path, so a path is still followed by a zero byte from the zeroed
  // addr.
  if (socket.size() >= sizeof addr.sun_path) return lib::Errorf("notify socket address too long: %q", socket);
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  // The length covers just the bytes of the name: for an abstract name, trailing zeros would count
  // as part of it and name another socket.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  if (socket[0] == '@') addr.sun_path[0] = '\0';  // abstract: the name is exactly the bytes after it

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lib::SysErrorFromErrno("socket");
  lib::UniqueFd owned(fd);
  // MSG_NOSIGNAL makes a failed send come back as an error and not as a SIGPIPE.
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) return lib::SysErrorFromErrno("sendto", socket);
  if (static_cast<size_t>(n) != message.size()) return lib::Errorf("sendto %s: short write", socket);
  return {};
}

}  // namespace ferni::notify
