// start: runs "run" in a child process and returns once the child confirms,
// over a loopback connection, that its first configuration has loaded.
#include "cmd/cmd_start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/admin_commands.h"
#include "cmd/entry.h"
#include "cmd/utility_commands.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/log/plain_log.h"
#include "lib/net/host_port.h"

extern char** environ;

namespace ferni::cmd {

namespace {

// cmdStart makes this many random bytes and handlePingbackConn reads no more than that, so both
// must use one size.
constexpr size_t kConfirmationSize = 32;

// Port 0 lets the kernel pick a free port; getsockname then overwrites ss with the address really
// bound, which is what gets formatted.
Result<PingbackListener> listenOn(int family) {
  const char* text = family == AF_INET ? "127.0.0.1:0" : "[::1]:0";
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lib::SysErrorFromErrno("listen tcp", text);
  auto fail = [&] {
    // Taken before close, which could overwrite errno.
    Error err = lib::SysErrorFromErrno("listen tcp", text);
    ::close(fd);
    return err;
  };
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    len = sizeof *sin6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail();
  char host[INET6_ADDRSTRLEN] = {};
  int port;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  }
  // The child splits this text again, so an IPv6 host is bracketed: "::1" and 41234 give
  // "[::1]:41234".
  std::string address = lib::net::JoinHostPort(host, std::to_string(port));
  return PingbackListener{fd, std::move(address)};
}

// What the acceptor and the waiter report to the waiting command.
struct Outcome {
  // Guards both fields below. The detached threads share ownership of the struct, because they may
  // outlive cmdStart.
  std::mutex mu;
  std::condition_variable cv;
  bool confirmed = false;
  std::optional<std::string> exited;  // the child's wait result
};

// Exit code 0 is worded as a failure too, since start succeeds only by the confirmation. Code 3
// gives "exit status 3"; a child killed by a signal gives that signal's description.
std::string waitResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "exit status 0, before it confirmed that it had started";
    return lib::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return lib::Sprintf("signal: %s", std::string(strsignal(WTERMSIG(status))));
  return lib::Sprintf("wait status %d", status);
}

}  // namespace

// Covers hosts without IPv4 loopback; the two errors are reported together only when both families
// fail.
Result<PingbackListener> listenTCPForPingback() {
  Result<PingbackListener> v4 = listenOn(AF_INET);
  if (v4) return v4;
  Result<PingbackListener> v6 = listenOn(AF_INET6);
  if (v6) return v6;
  return lib::Errorf("listen on 127.0.0.1:0: %v; listen on [::1]:0: %v", v4.error(), v6.error());
}

Error handlePingbackConn(int conn, std::string_view expected) {
  lib::UniqueFd fd(conn);
  std::string got(kConfirmationSize, '\0');
  size_t n = 0;
  // A stream may deliver the bytes in pieces, so reading goes on until the buffer is full or the
  // peer closes.
  while (n < got.size()) {
    ssize_t r = ::read(fd.get(), got.data() + n, got.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", "pingback connection");
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  // Cut to what arrived: 2 bytes stay 2 and cannot equal 32, and the error shows only those.
  got.resize(n);
  if (got != expected) {
    std::vector<uint8_t> bytes(got.begin(), got.end());
    return lib::Errorf("wrong confirmation: %x", bytes);
  }
  return {};
}

std::vector<std::string> childArgs(const std::string& program, const std::string& pingback_address,
                                   const StartFlags& f) {
  std::vector<std::string> args{program, "run", "--pingback", pingback_address};
  if (!f.config.empty()) args.insert(args.end(), {"--config", f.config});
  for (const std::string& e : f.envfiles) args.insert(args.end(), {"--envfile", e});
  if (!f.adapter.empty()) args.insert(args.end(), {"--adapter", f.adapter});
  if (f.watch) args.push_back("--watch");
  if (!f.pidfile.empty()) args.insert(args.end(), {"--pidfile", f.pidfile});
  return args;
}

// The order matters: the listener must exist before the child, whose arguments carry its address,
// and the confirmation goes through the pipe to be echoed back. Two detached threads then watch,
// one for the confirmation and one for the child's exit, and start returns after the first report.
CommandResult cmdStart(const Flags& flags) {
  StartFlags f;
  f.config = flags.String("config");
  f.adapter = flags.String("adapter");
  f.pidfile = flags.String("pidfile");
  f.watch = flags.Bool("watch");
  Result<std::vector<std::string>> envfiles = flags.GetStringSlice("envfile");
  if (!envfiles) return {1, lib::Errorf("reading envfile flag: %v", envfiles.error())};
  f.envfiles = std::move(*envfiles);

  Result<PingbackListener> listener = listenTCPForPingback();
  if (!listener) return {1, lib::Errorf("opening listener for success confirmation: %v", listener.error())};
  // Closed when start returns; shutting it down also wakes the acceptor.
  struct ListenerGuard {
    int fd;
    ~ListenerGuard() {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  } listener_guard{listener->fd};

  const std::vector<std::string> args = childArgs(processArgs().empty() ? "ferni" : processArgs()[0],
                                                  listener->address, f);
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the child; with a copy of it the child would never
  // see the end of its own stdin.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return {1, lib::Errorf("creating stdin pipe: %v", lib::SysErrorFromErrno("pipe"))};
  lib::UniqueFd stdin_read(pipe_fds[0]);
  int stdin_write = pipe_fds[1];

  // Random, so a stray connection to the port cannot pass for the child. The bytes travel by stdin
  // because a command line can be seen by other processes.
  Result<std::string> confirmation = lib::CryptoRandBytes(kConfirmationSize);
  if (!confirmation) {
    ::close(stdin_write);
    return {1, lib::Errorf("generating random confirmation bytes: %v", confirmation.error())};
  }

  std::thread([stdin_write, bytes = *confirmation] {
    (void)lib::WriteAll(stdin_write, bytes, "stdin pipe");
    ::close(stdin_write);
  }).detach();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the child keeps its stdin while the pipe's own
  // descriptors close.
  posix_spawn_file_actions_adddup2(&actions, stdin_read.get(), STDIN_FILENO);
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // Returns the error number instead of setting errno, hence rc below. A program name without a
  // slash is searched for in PATH.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {1, lib::Errorf("starting ferni process: %v", lib::SysError("fork/exec", args[0], rc))};
  stdin_read.close();

  auto outcome = std::make_shared<Outcome>();
  std::thread([fd = listener->fd, outcome, expected = *confirmation] {
    while (true) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Shut down when start returned: end silently.
        if (errno != EINVAL && errno != EBADF) lib::log::PlainLog(lib::SysErrorFromErrno("accept").message());
        return;
      }
      // A wrong confirmation is logged and the wait goes on, so a stray connection cannot end
      // start.
      if (Error err = handlePingbackConn(conn, expected)) {
        lib::log::PlainLog(err.message());
        continue;
      }
      std::lock_guard lock(outcome->mu);
      outcome->confirmed = true;
      outcome->cv.notify_all();
      return;
    }
  }).detach();

  // Reports an early death, which would otherwise leave start waiting forever.
  std::thread([pid, outcome] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(outcome->mu);
    outcome->exited = waitResult(status);
    outcome->cv.notify_all();
  }).detach();

  std::unique_lock lock(outcome->mu);
  // The condition is checked before sleeping, so a report made before this line is not missed.
  outcome->cv.wait(lock, [&] { return outcome->confirmed || outcome->exited; });
  // Looked at first: a child that confirmed and then exited still counts as started.
  if (outcome->confirmed) {
    writeStdout(lib::Sprintf("Successfully started Ferni (pid=%d) - Ferni is running in the background\n", pid));
    return {};
  }
  return {1, lib::Errorf("ferni process exited with error: %v", Error(*outcome->exited))};
}

}  // namespace ferni::cmd
