/*
 * Carries log bytes to a network peer and diverts them to a fallback writer while that fails.
 * Provision checks the address, OpenWriter makes the first dial, and the RedialerConn it returns
 * looks after the connection from then on. Write first sends without holding the lock and takes it
 * exclusively only to retry, redial or fall back. Senders hold their own reference to a NetConn,
 * so replacing or closing the connection stops its traffic at once but leaves the descriptor open
 * until the last of them is done.
 */
#include "modules/logging/net_writer.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ferni/replacer.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/time/clock.h"

namespace ferni::logging {

using lib::Errorf;

FERNI_REGISTER_MODULE(NetWriter);

class NetConn {
 public:
  NetConn(int fd, bool stream) : fd_(fd), stream_(stream) {}
  ~NetConn() { ::close(fd_); }
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Sends all the bytes or returns an error. MSG_NOSIGNAL turns a write to a closed peer into
  // EPIPE; without it SIGPIPE would by default end the process.
  Error send(std::string_view bytes) const {
    if (!stream_) {
      while (true) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return {};
        if (errno != EINTR) return lib::SysErrorFromErrno("write");
      }
    }
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::SysErrorFromErrno("write");
      }
      // A stream socket may take just part of the bytes: if 100 are offered and 60 taken, the next
      // round sends the last 40.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Ends the connection without closing the descriptor, which a writer on
  // another thread may still be using; it closes with the last reference.
  Error shutdown() const {
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return lib::SysErrorFromErrno("close");
    return {};
  }

 private:
  const int fd_;
  const bool stream_;
};

namespace {

struct SocketKind {
  int family;  // AF_UNSPEC, AF_INET, AF_INET6 or AF_UNIX
  int type;
};

Result<SocketKind> kindOf(std::string_view network) {
  if (network == "tcp") return SocketKind{AF_UNSPEC, SOCK_STREAM};
  if (network == "tcp4") return SocketKind{AF_INET, SOCK_STREAM};
  if (network == "tcp6") return SocketKind{AF_INET6, SOCK_STREAM};
  if (network == "udp") return SocketKind{AF_UNSPEC, SOCK_DGRAM};
  if (network == "udp4") return SocketKind{AF_INET, SOCK_DGRAM};
  if (network == "udp6") return SocketKind{AF_INET6, SOCK_DGRAM};
  if (network == "unix") return SocketKind{AF_UNIX, SOCK_STREAM};
  if (network == "unixgram") return SocketKind{AF_UNIX, SOCK_DGRAM};
  if (network == "unixpacket") return SocketKind{AF_UNIX, SOCK_SEQPACKET};
  return Errorf("unsupported network %q", network);
}

// Connects fd within the timeout (none when zero).
Error connectWithin(int fd, const sockaddr* sa, socklen_t len, lib::Duration timeout) {
  // Non-blocking just for the connect, so that poll can bound the wait. The old flags are kept to
  // be put back at the end, because send expects a blocking socket and would report EAGAIN as a
  // failure.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return lib::SysErrorFromErrno("connect");
  if (::connect(fd, sa, len) != 0) {
    // An interrupted connect goes on in the background like one in progress, so both are waited
    // for instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return lib::SysErrorFromErrno("connect");
    const lib::Time deadline = lib::Now().Add(timeout);
    while (true) {
      int wait_ms = -1;
      if (timeout.Nanoseconds() > 0) {
        const lib::Duration left = lib::Until(deadline);
        if (left.Nanoseconds() <= 0) return Error("i/o timeout");
        // Rounds up to whole milliseconds, so 1.2 ms left becomes a wait of 2. Rounding down would
        // turn the last fraction into 0, and poll would return at once and give up early.
        wait_ms = static_cast<int>(std::max<int64_t>(1, (left.Nanoseconds() + 999'999) / 1'000'000));
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return lib::SysErrorFromErrno("connect");
      if (r == 0) return Error("i/o timeout");
      break;
    }
    // poll reports a failed connect as ready too; SO_ERROR tells a success from a refusal.
    int soerr = 0;
    socklen_t n = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &n) != 0) return lib::SysErrorFromErrno("connect");
    if (soerr != 0) return lib::SysError("connect", "", soerr);
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return lib::SysErrorFromErrno("connect");
  return {};
}

// A peer that stops reading must not hold a writer forever.
void limitSendTime(int fd, lib::Duration limit) {
  // Splits the limit into seconds and microseconds: 2.5 s gives tv_sec 2 and tv_usec 500,000.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.Nanoseconds() / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.Nanoseconds() % 1'000'000'000 / 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<std::shared_ptr<NetConn>> dialOnce(const NetworkAddress& addr, lib::Duration timeout) {
  Result<SocketKind> kind = kindOf(addr.Network);
  if (!kind) return kind.error();
  // SO_SNDTIMEO takes zero as no limit, so without a dial timeout the redial limit is used for
  // sends.
  const lib::Duration send_limit = timeout.Nanoseconds() > 0 ? timeout : RedialerConn::kRedialTimeLimit;

  if (kind->family == AF_UNIX) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const std::string path = addr.Host.substr(0, addr.Host.find('|'));
    // An equal length is refused as well, so that the zeroed array still ends in a NUL after the
    // copy.
    if (path.size() >= sizeof sun.sun_path) return Errorf("socket path too long: %s", path);
    std::memcpy(sun.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, kind->type | SOCK_CLOEXEC, 0);
    if (fd < 0) return lib::SysErrorFromErrno("socket");
    auto conn = std::make_shared<NetConn>(fd, kind->type != SOCK_DGRAM);
    if (Error err = connectWithin(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun, timeout)) return err;
    limitSendTime(fd, send_limit);
    return conn;
  }

  addrinfo hints{};
  hints.ai_family = kind->family;
  hints.ai_socktype = kind->type;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(addr.StartPort);
  const std::string host = addr.Host.empty() ? "localhost" : addr.Host;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  // Addresses are tried in lookup order and the first that connects wins; when none does, the
  // caller gets the last failure.
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = lib::SysErrorFromErrno("socket");
      continue;
    }
    auto conn = std::make_shared<NetConn>(fd, kind->type == SOCK_STREAM);
    if (Error err = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeout)) {
      last = err;
      continue;
    }
    limitSendTime(fd, send_limit);
    ::freeaddrinfo(res);
    return conn;
  }
  ::freeaddrinfo(res);
  return last ? last : Error("no address");
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialNetwork(const NetworkAddress& addr, lib::Duration timeout) {
  Result<std::shared_ptr<NetConn>> conn = dialOnce(addr, timeout);
  if (!conn) return Errorf("dial %s %s: %w", addr.Network, addr.JoinHostPort(0), conn.error());
  return conn;
}

// ---- the module ----

ModuleInfo NetWriter::FerniModule() const { return MakeModuleInfo<NetWriter>("ferni.logging.writers.net"); }

// Sets addr_ only after all checks have passed. String and WriterKey read addr_, so they give the
// configured address only once this has run.
Error NetWriter::Provision(Context&) {
  const Replacer repl;
  Result<std::string> replaced = repl.WithoutFile().ReplaceOrErr(address, true, true);
  if (!replaced) return Errorf("invalid host in address: %w", replaced.error());
  Result<NetworkAddress> parsed = ParseNetworkAddressWithDefaults(*replaced, "tcp", 0);
  if (!parsed) return Errorf("parsing network address '%s': %w", *replaced, parsed.error());
  if (parsed->PortRangeSize() > 1) return Error("multiple ports not supported");
  if (dial_timeout.Nanoseconds() < 0) return Error("timeout cannot be less than 0");
  addr_ = std::move(*parsed);
  return {};
}

Result<WriteCloserPtr> NetWriter::OpenWriter() {
  lib::log::WriteSyncerPtr fallback = fallback_ ? fallback_ : lib::log::StderrWriter();
  Result<std::shared_ptr<NetConn>> conn = dialNetwork(addr_, dial_timeout);
  if (!conn) {
    // Without soft_start a failed first dial fails the opening. With it the writer starts with a
    // null connection, and because last_redial_ is still zero its first Write dials again at once.
    if (!soft_start) return conn.error();
    (void)fallback->Write(lib::Sprintf(
        "[ERROR] net log writer failed to connect: %v (will retry connection and print errors here in the "
        "meantime)\n",
        conn.error()));
  }
  return WriteCloserPtr(std::make_shared<RedialerConn>(addr_, dial_timeout, std::move(fallback),
                                                       conn ? std::move(*conn) : nullptr));
}

// ---- the pooled writer ----

RedialerConn::RedialerConn(NetworkAddress addr, lib::Duration dial_timeout, lib::log::WriteSyncerPtr fallback,
                           std::shared_ptr<NetConn> conn)
    : addr_(std::move(addr)), dial_timeout_(dial_timeout), fallback_(std::move(fallback)), conn_(std::move(conn)) {}

RedialerConn::~RedialerConn() = default;

// Succeeds once the fallback has the bytes, even though the connection failed; cause is reported
// only when the fallback fails too.
Error RedialerConn::toFallback(std::string_view bytes, const Error& cause) {
  if (Error err = fallback_->Write(bytes)) {
    if (cause) return Errorf("net log writer: %v; writing to standard error instead: %v", cause, err);
    return Errorf("net log writer: not connected; writing to standard error instead: %v", err);
  }
  return {};
}

// Tries in turn the connection it finds, one that another thread has put in place meanwhile, a
// fresh dial, and the fallback. The latest send error is kept in last for the fallback's message.
Error RedialerConn::Write(std::string_view bytes) {
  Error last;
  {
    // This copy keeps the socket open during the send even if conn_ is replaced, and sending
    // outside the lock means a slow peer doesn't hold up Close.
    std::shared_ptr<NetConn> conn;
    {
      std::shared_lock lock(mu_);
      conn = conn_;
    }
    if (conn) {
      last = conn->send(bytes);
      if (!last) return {};
    }
  }

  std::unique_lock lock(mu_);
  // Close may have come in since the first attempt; without this check a closed writer would dial
  // again.
  if (closed_) return toFallback(bytes, last);
  // Another thread may have replaced the connection meanwhile.
  if (conn_) {
    last = conn_->send(bytes);
    if (!last) return {};
  }
  const lib::Time now = lib::Now();
  // With the last dial at 0 s, a write at 5 s or at exactly 10 s goes to the fallback, and one at
  // 11 s dials.
  if (!last_redial_.IsZero() && now.Sub(last_redial_) <= kRedialInterval) return toFallback(bytes, last);
  // Set before dialing, so that a failed attempt counts too. The exclusive lock stays held through
  // the dial, so no other thread can start a second one.
  last_redial_ = now;
  Result<std::shared_ptr<NetConn>> fresh =
      dialNetwork(addr_, dial_timeout_.Nanoseconds() > 0 ? dial_timeout_ : kRedialTimeLimit);
  if (!fresh) return toFallback(bytes, last ? last : fresh.error());
  if (Error err = (*fresh)->send(bytes)) return toFallback(bytes, err);  // a fresh connection that fails is dropped
  // Threads still sending on the old connection fail now and come back through the retry above,
  // where they find the new one.
  if (conn_) (void)conn_->shutdown();
  conn_ = std::move(*fresh);
  return {};
}

Error RedialerConn::Close() {
  std::unique_lock lock(mu_);
  // Set before the null check, so that a writer that never connected stops redialing as well.
  closed_ = true;
  if (!conn_) return {};
  Error err = conn_->shutdown();
  conn_.reset();
  return err;
}

Error NetWriter::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();
  if (!d.AllArgs(&address)) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "dial_timeout") {
      if (!d.NextArg()) return d.ArgErr();
      Result<lib::Duration> timeout = d.DurationArg(d.Val(), "invalid duration: %s");
      if (!timeout) return timeout.error();
      // Takes exactly one argument; when the line is repeated, the last value wins.
      if (d.NextArg()) return d.ArgErr();
      dial_timeout = *timeout;
    } else if (sub == "soft_start") {
      if (d.NextArg()) return d.ArgErr();
      soft_start = true;
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::logging
