/*
 * Opens UDP sockets, wraps them in endpoints and ties servers to them; the QUIC work itself is
 * forwarded to the endpoint implementation. Listen opens a socket of its own through Open and New,
 * Serve joins an endpoint that other servers may share, and both end in serve, which attaches the
 * server and then publishes its Alt-Svc value. The endpoint list, ports and published values
 * change under one mutex, while readers of the current value use an atomic pointer. Shutdown
 * detaches, waits for the connection count to reach zero and then runs Close, which can also be
 * called alone.
 */
#include "lib/http/h3/h3_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/http/h3/h3_internal.h"

namespace ferni::lib::http::h3 {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// H3Server

H3Server::H3Server(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls, H3Options options)
    : http_(std::move(http)), tls_(std::move(tls)), opts_(options) {}

H3Server::~H3Server() = default;

std::shared_ptr<H3Server> H3Server::New(std::shared_ptr<Server> http, std::shared_ptr<const tls::ServerConfig> tls,
                                        H3Options options) {
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required, because serve calls shared_from_this.
  return std::shared_ptr<H3Server>(new H3Server(std::move(http), std::move(tls), options));
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::Open(const asio::any_io_executor& ex, std::string_view host, int port,
                                                         QuicEndpointOptions options) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string h(host);
  // "[::1]" becomes "::1", the form inet_pton takes.
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A colon cannot occur in an IPv4 address or a host name, so it marks IPv6. An empty host leaves
  // the address zeroed, which is the IPv6 wildcard.
  if (h.empty() || h.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (!h.empty() && inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1)
      return Errorf("http3: invalid address %q", h);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) {
      // A host name: its first address, as the TCP side binds it.
      addrinfo hints{};
      // The family stays unspecified, so the result may be IPv4 or IPv6 and replaces the IPv4
      // guess in ss.
      hints.ai_socktype = SOCK_DGRAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* res = nullptr;
      if (int rv = ::getaddrinfo(h.c_str(), nullptr, &hints, &res); rv != 0 || !res)
        return Errorf("http3: resolving %q: %s", h, gai_strerror(rv));
      std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
      len = static_cast<socklen_t>(res->ai_addrlen);
      ::freeaddrinfo(res);
      // No service was given to getaddrinfo, so the port has to be filled in here, in the field of
      // whichever family came back.
      if (ss.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
      } else {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
      }
    }
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only the empty host falls back to IPv4; an explicit IPv6 address reports the socket error
  // instead.
  if (fd < 0 && h.empty() && errno == EAFNOSUPPORT) {
    // Every address without IPv6: the IPv4 ones.
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return SysErrorFromErrno("socket");
  const int on = 1, off = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With IPV6_V6ONLY off, an IPv6 wildcard socket takes IPv4 clients too. The packet-info options
  // report the local address each datagram was sent to, which a wildcard bind alone does not tell.
  if (ss.ss_family == AF_INET6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The error is captured before close, which may overwrite errno.
    Error err = SysErrorFromErrno("bind");
    ::close(fd);
    return Errorf("http3: listen udp %s:%d: %v", std::string(host), port, err);
  }
  // New works on a duplicate, so this descriptor is closed whether New succeeded or not.
  auto ep = New(ex, fd, options);
  ::close(fd);
  return ep;
}

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::New(const asio::any_io_executor& ex, int fd,
                                                        QuicEndpointOptions options) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The address is read back from the socket, so a port picked by the kernel is known here too.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return SysErrorFromErrno("getsockname");
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return Error("http3: not an IP socket");
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return SysErrorFromErrno("dup");
  // O_NONBLOCK belongs to the open socket and not to the descriptor, so it also applies to the
  // caller's fd.
  const int on = 1, off = 0;
  (void)::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
  if (ss.ss_family == AF_INET6) {
    (void)::setsockopt(own, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    (void)::setsockopt(own, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    (void)::setsockopt(own, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  auto ep = std::make_shared<detail::Endpoint>(ex, own, ss, len, options);
  ep->Start();
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(ep)));
}

QuicEndpoint::~QuicEndpoint() = default;
std::size_t QuicEndpoint::Attach(std::shared_ptr<H3Server> srv) { return ep_->Attach(std::move(srv)); }
void QuicEndpoint::Detach(const H3Server* srv) { ep_->Detach(srv); }
void QuicEndpoint::Close() { ep_->Close(); }
int QuicEndpoint::Port() const { return ep_->Port(); }
std::shared_ptr<H3Server> QuicEndpoint::Active() const { return ep_->ActiveServer(); }
uint64_t QuicEndpoint::RetriesSent() const { return ep_->RetriesSent(); }

Result<int> H3Server::Listen(const asio::any_io_executor& ex, std::string_view host, int port,
                             QuicEndpointOptions options) {
  Result<std::shared_ptr<QuicEndpoint>> ep = QuicEndpoint::Open(ex, host, port, options);
  if (!ep.ok()) return ep.error();
  const int bound = (*ep)->Port();
  // Owned means that Close shuts the whole endpoint; Serve passes false, so that other servers on
  // it keep running.
  serve(*ep, true);
  return bound;
}

std::size_t H3Server::Serve(std::shared_ptr<QuicEndpoint> ep) { return serve(std::move(ep), false); }

std::size_t H3Server::serve(std::shared_ptr<QuicEndpoint> ep, bool owned) {
  // Endpoint calls are made without holding mu_, here as in Shutdown and Close.
  const std::size_t users = ep->Attach(shared_from_this());
  const int port = ep->Port();
  std::lock_guard lock(mu_);
  endpoints_.push_back(Served{std::move(ep), owned});
  if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ports_.push_back(port);
  std::string value = AltSvcValue(ports_);
  // An unchanged value is not stored twice. Strings sit behind unique_ptr, so growing the vector
  // does not move the text that readers view. The release store pairs with the acquire load in
  // AltSvc, which makes the text visible before its pointer.
  if (alt_svc_values_.empty() || *alt_svc_values_.back() != value)
    alt_svc_values_.push_back(std::make_unique<const std::string>(std::move(value)));
  alt_svc_.store(alt_svc_values_.back().get(), std::memory_order_release);
  return users;
}

std::string_view H3Server::AltSvc() const {
  const std::string* v = alt_svc_.load(std::memory_order_acquire);
  return v ? std::string_view(*v) : std::string_view();
}

async::Task<Error> H3Server::Shutdown(async::Ctx ctx) {
  std::vector<Served> eps;
  {
    std::lock_guard lock(mu_);
    // Copied and not swapped out, because Close still needs the list to end what is left.
    eps = endpoints_;
  }
  for (auto& s : eps) {
    s.ep->Detach(this);
    s.ep->Impl()->StartShutdown(this);
  }
  Error result;
  // The count is polled every 20 ms. The result of Sleep can be ignored, since an ended ctx is
  // noticed at the top of the next round.
  while (conns_.load() > 0) {
    if (ctx.Err()) {
      result = ctx.Err();
      break;
    }
    (void)co_await async::Sleep(ctx, std::chrono::milliseconds(20));
  }
  // Runs on both paths: after a timeout it ends the remaining connections, and after a clean drain
  // it still closes the owned endpoints.
  Close();
  co_return result;
}

void H3Server::Close() {
  std::vector<Served> eps;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock leaves an empty list, so a second Close finds nothing to do.
    eps.swap(endpoints_);
    ports_.clear();
    alt_svc_.store(nullptr, std::memory_order_release);  // the values stay: readers may hold one
  }
  for (auto& s : eps) {
    s.ep->Detach(this);
    if (s.owned) {
      s.ep->Close();
    } else {
      s.ep->Impl()->CloseConnsOf(this);
    }
  }
}

}  // namespace ferni::lib::http::h3
