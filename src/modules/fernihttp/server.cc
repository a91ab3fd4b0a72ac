/*
 * Takes a request through its first checks into the compiled primary chain, and turns an error
 * that comes back into a response and log entries. serveHTTP refuses long methods and bad Host
 * values before the chain sees them; with strict SNI on, wrapPrimaryRoute puts one more test in
 * front of the routes. determineTrustedProxy works out the client address from the peer address,
 * the configured ranges and the forwarding headers, with a cache per thread for servers without
 * trusted proxies. handleChainError restores the request as received, picks the loggers, and then
 * either runs the error routes or writes a bare status.
 */
#include "modules/fernihttp/server.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>

#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/strings.h"
#include "lib/http/errors.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/http/status.h"
#include "lib/net/host_port.h"
#include "lib/net/ip_prefix.h"
#include "lib/time/clock.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/error_placeholders.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/idle_timeouts.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp {

using lib::async::Task;
namespace http = lib::http;

namespace {

// The 81 bytes a Host header may hold.
constexpr std::array<bool, 256> kHostByte = [] {
  std::array<bool, 256> t{};
  // The loop variable is unsigned so that it can index the table directly; a plain char may be
  // negative.
  for (unsigned char c : std::string_view("!$%&'()*+,-.0123456789:;=ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~"))
    t[c] = true;
  return t;
}();

// The host part of a Host value: without the port when it splits, else all.
std::string_view hostPart(std::string_view host) {
  // The result is a view into the argument. "[::1]:443" gives "::1", but "[::1]" without a port
  // comes back whole, brackets included, as does a value with other text after the bracket.
  if (host.empty()) return host;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return host;
    if (close + 1 == host.size()) return host;
    if (host[close + 1] == ':') return host.substr(1, close - 1);
    return host;
  }
  // One colon splits: "a.test:80" gives "a.test" and ":80" gives the empty string.
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) return host;
  if (host.find(':', colon + 1) != std::string_view::npos) return host;  // bare IPv6: no port
  return host.substr(0, colon);
}

// Each byte must be in the table, and a host part made of dots alone is refused, so "..:80" fails.
// An empty host part passes, as in "" or ":80"; the empty Host that HTTP/1.1 forbids is
// serveHTTP's own check.
bool validHost(std::string_view host) {
  for (unsigned char c : host)
    if (!kHostByte[c]) return false;
  std::string_view h = hostPart(host);
  if (h.empty()) return true;
  for (char c : h)
    if (c != '.') return true;
  return false;
}

// An item of a forwarding header as an address: its host part when it splits
// into host and port, blanks trimmed, zone dropped.
std::optional<lib::net::IPAddr> parseForwardedItem(std::string_view item) {
  item = lib::TrimSpace(item);
  // An address with a port takes this branch. One without a port does not split and is parsed
  // whole below, after the same cut at '%'.
  if (lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(item); hp.ok()) {
    std::string_view host = hp->host;
    if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
    return lib::net::IPAddr::Parse(host);
  }
  if (size_t pct = item.find('%'); pct != std::string_view::npos) item = item.substr(0, pct);
  return lib::net::IPAddr::Parse(item);
}

// Repeated headers read as one list in the order they arrived: the values "a, b" and "c" become
// "a, b,c". A header that is absent gives the empty string, which callers take as nothing to look
// at.
std::string joinedHeader(const http::Request& r, std::string_view name) {
  std::string joined;
  for (std::string_view v : r.header.Values(name)) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return joined;
}

// Merges the configured headers in their configured order and returns the leftmost item that
// parses as an address. With the items "unknown, A, B" that is A. The fallback is returned when
// the headers are empty or no item parses.
std::string trustedRealClientIP(const http::Request& r, const std::vector<std::string>& headers,
                                std::string_view fallback) {
  std::string all;
  for (const std::string& h : headers) {
    std::string v = joinedHeader(r, h);
    if (v.empty()) continue;
    if (!all.empty()) all += ',';
    all += v;
  }
  if (all.empty()) return std::string(fallback);
  for (std::string_view item : lib::Split(all, ","))
    if (std::optional<lib::net::IPAddr> ip = parseForwardedItem(item)) return ip->String();
  return std::string(fallback);
}

// Null ranges contain nothing. Both the address and its unmapped form are tried, so an IPv4 peer
// written as an IPv4-mapped IPv6 address still matches an IPv4 prefix.
bool inRanges(const lib::net::IPAddr& ip, const IPRanges& ranges) {
  if (!ranges) return false;
  lib::net::IPAddr unmapped = ip.Unmap();
  for (const lib::net::IPPrefix& p : *ranges)
    if (p.Contains(ip) || p.Contains(unmapped)) return true;
  return false;
}

// Reads each header on its own from right to left and returns the first address outside the
// ranges. With "A, B, C" where only C is in the ranges, the answer is B. When all parsed addresses
// are in the ranges, the next header is tried and then the fallback. Null ranges make the
// rightmost address that parses the answer.
std::string strictUntrustedClientIp(const http::Request& r, const std::vector<std::string>& headers,
                                    const IPRanges& ranges, std::string_view fallback) {
  for (const std::string& h : headers) {
    std::string joined = joinedHeader(r, h);
    // The items are views into joined, which therefore has to stay alive and unchanged through the
    // loop.
    std::vector<std::string_view> items = lib::Split(joined, ",");
    // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and
    // an empty list is skipped.
    for (size_t i = items.size(); i-- > 0;) {
      std::optional<lib::net::IPAddr> ip = parseForwardedItem(items[i]);
      if (!ip) continue;
      if (!inRanges(*ip, ranges)) return ip->String();
    }
  }
  return std::string(fallback);
}

// A peer's address and the client address it stands for, remembered per
// thread in two-way sets picked by a hash of the address: a loop holds many
// connections from one host, told apart by their ports only.
struct PeerClientIP {
  std::string peer, client_ip;
};
struct PeerClientIPSet {
  PeerClientIP way[2];
  uint8_t next = 0;  // the way a miss takes: the one not used last
};
// On a hit, returns the matching way; on a miss, the way to be replaced, still holding its old
// peer. The caller has to compare peer itself and, when it differs, overwrite both strings
// together. The reference is to thread-local storage, so it must not be handed to another thread.
PeerClientIP& peerClientIPSlot(std::string_view peer) {
  constexpr std::size_t kSets = 128;
  thread_local std::array<PeerClientIPSet, kSets> sets;
  // The modulus of 128 keeps only the low seven bits, so higher bits of the hash are folded into
  // them first.
  const uint64_t h = lib::FNV1a64(peer);
  PeerClientIPSet& set = sets[(h ^ (h >> 29)) % kSets];
  for (uint8_t i = 0; i < 2; ++i) {
    if (set.way[i].peer == peer) {
      // A hit in way 0 makes way 1 the next to be replaced, and the other way round.
      set.next = static_cast<uint8_t>(1 - i);
      return set.way[i];
    }
  }
  PeerClientIP& taken = set.way[set.next];
  set.next = static_cast<uint8_t>(1 - set.next);
  return taken;
}

}  // namespace

const lib::async::Key<Server*> kServerCtxKey{"server"};

struct Server::Running {};

Server::Server() = default;
Server::~Server() = default;

const Route* Server::namedRoute(std::string_view name) const {
  // The map's default ordering takes only std::string keys, hence the temporary. The returned
  // pointer holds as long as the entry stays in named_routes.
  auto it = named_routes.find(std::string(name));
  return it == named_routes.end() ? nullptr : &it->second;
}

// The first value says whether the peer is trusted, the second is the client address. Forwarding
// headers count only for a trusted peer; otherwise the peer's own address is returned. A peer that
// does not split or parse gives false and an empty address.
std::pair<bool, std::string> Server::determineTrustedProxy(http::Request& r) {
  const std::vector<std::string> no_headers;
  const std::vector<std::string>& headers = client_ip_headers ? *client_ip_headers : no_headers;
  bool strict = trusted_proxies_strict > 0;
  // "@" has no port and would fail the split below, so it is handled first. It also serves as the
  // fallback when the headers yield no address.
  if (trusted_proxies_unix && r.remote_addr == "@") {
    if (!strict) return {true, trustedRealClientIP(r, headers, "@")};
    IPRanges ranges = trusted_proxies_ ? trusted_proxies_->GetIPRanges(r) : nullptr;
    return {true, strictUntrustedClientIp(r, headers, ranges, "@")};
  }
  // Without trusted proxies the answer is the peer's address alone: the
  // requests of a connection ask for it again and again.
  PeerClientIP* remembered = trusted_proxies_ ? nullptr : &peerClientIPSlot(r.remote_addr);
  // The slot may belong to another peer, so its key is compared before the answer is used. A fresh
  // slot has an empty peer and an empty client_ip, which is also the answer for an empty remote
  // address.
  if (remembered && remembered->peer == r.remote_addr) return {false, remembered->client_ip};
  std::string_view peer_host, peer_port;
  if (!lib::net::SplitHostPortView(r.remote_addr, peer_host, peer_port)) return {false, ""};
  std::string_view host = peer_host;
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(host);
  if (!ip) return {false, ""};
  // The listener writes peer addresses in their standard form already.
  std::string text = host.size() == peer_host.size() ? std::string(host) : ip->String();
  // Stored only once the address has parsed, so the early returns above leave the slot's old pair
  // intact.
  if (remembered) {
    remembered->peer.assign(r.remote_addr);
    remembered->client_ip.assign(text);
  }
  if (trusted_proxies_) {
    IPRanges ranges = trusted_proxies_->GetIPRanges(r);
    if (inRanges(*ip, ranges)) {
      // The peer's own address is the fallback, for a proxy that sent no usable header.
      if (!strict) return {true, trustedRealClientIP(r, headers, text)};
      return {true, strictUntrustedClientIp(r, headers, trusted_proxies_->GetIPRanges(r), text)};
    }
  }
  return {false, text};
}

// has_access_logs_ has to imply that logs is set, because logs is used here without a test of its
// own.
bool Server::shouldLogRequest(const http::Request& r) const {
  if (!has_access_logs_) return false;
  return !logs->skipHost(hostPart(r.host));
}

void Server::logTrace(const Module& m, const http::Request& r) const {
  if (!has_trace_logs_) return;
  logTraceEntry(trace_logger_, m, r, logs && logs->should_log_credentials);
}

std::optional<lib::Time> Server::shutdownAt() const {
  // Zero stands for no shutdown scheduled. The acquire load pairs with the release store in
  // setShutdownAt, so a reader on another thread needs no lock.
  int64_t ns = shutdown_at_unix_nanos_.load(std::memory_order_acquire);
  if (ns == 0) return std::nullopt;
  return lib::Time::FromUnixNano(ns);
}

void Server::setShutdownAt(lib::Time t) { shutdown_at_unix_nanos_.store(t.UnixNano(), std::memory_order_release); }

void Server::RegisterConnState(std::function<void(lib::net::Conn&, http::ConnState)> fn) {
  conn_state_hooks_.push_back(std::move(fn));
}
void Server::RegisterConnContext(std::function<lib::async::Ctx(lib::async::Ctx, lib::net::Conn&)> fn) {
  conn_context_hooks_.push_back(std::move(fn));
}
void Server::RegisterOnShutdown(std::function<void()> fn) { on_shutdown_hooks_.push_back(std::move(fn)); }
void Server::RegisterOnStop(std::function<lib::Error(lib::async::Ctx)> fn) { on_stop_hooks_.push_back(std::move(fn)); }

// ---- the request road ----

http::Request HTTPErrorConfig::WithError(const http::Request& r, const lib::Error& err) {
  http::Request copy = r;
  // The state belongs to r and is not cloned: the error and placeholders set here are also seen
  // through the original request. Without a state the plain copy is returned.
  RequestState* st = StateOf(r);
  if (!st) return copy;
  st->handler_chain_error = err;
  SetErrorPlaceholders(st->replacer(), err);
  return copy;
}

// Not a coroutine itself: each path returns a task made elsewhere. A refusal writes no response
// here; it comes back as an error carrying the status, like an error from the chain.
Task<lib::Error> Server::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  // A method of 32 bytes passes and one of 33 gets a 405. The log entry carries only the first 32
  // bytes, so its size stays bounded.
  if (r.method.size() > 32) {
    if (shouldLogRequest(r))
      access_logger_.Debug("rejecting request with long method",
                           lib::log::String("method_trunc", std::string_view(r.method).substr(0, 32)),
                           lib::log::String("remote_addr", r.remote_addr));
    return failed(StatusError(405));
  }
  if (r.proto_major == 1 && r.proto_minor == 1 && r.host.empty())
    return failed(StatusError(400, lib::Error("rfc9112 forbids empty Host")));
  if (!validHost(r.host)) return failed(StatusError(400, lib::Error("invalid host")));
  // Has to run before the chain, so that matchers and handlers see the filtered headers.
  header_aliases_.Filter(r.header, logger_);
  // Handed on rather than awaited: no frame of its own.
  return primary_chain_->ServeHTTP(w, r);
}

// A coroutine, so that serveHTTP can return an error as a task; taking err by value lets the frame
// own it.
Task<lib::Error> Server::failed(lib::Error err) { co_return err; }

namespace {

// The strict SNI-Host test in front of the primary routes.
class EnforcementHandler final : public Handler {
 public:
  // Keeps a plain reference to the server, so the chain must not outlive it.
  EnforcementHandler(const Server& s, std::shared_ptr<Handler> next) : server_(s), next_(std::move(next)) {}
  Task<lib::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Requests without TLS have no server name to compare and go straight on.
    if (server_.strict_sni_host.value_or(false) && r.tls) {
      std::string_view host = hostPart(r.host);
      // The port is already cut off and case is ignored: "A.test:8443" agrees with the server name
      // "a.test". A mismatch ends in a 421 and the routes do not run.
      if (!lib::EqualFold(host, r.tls->server_name)) {
        r.close = true;
        co_return Error(421, lib::Errorf("strict host matching: TLS ServerName (%s) and HTTP Host (%s) values differ",
                                         r.tls->server_name, host));
      }
    }
    co_return co_await next_->ServeHTTP(w, r);
  }

 private:
  const Server& server_;
  std::shared_ptr<Handler> next_;
};

// Restores what the client sent before logs and error routes see the request.
void restoreOriginal(http::Request& r, const OriginalRequest& o) {
  // Only these four go back; the host and the headers stay as the handlers left them.
  r.method = o.method;
  r.remote_addr = o.remote_addr;
  r.request_uri = o.request_uri;
  r.url = o.url;
}

}  // namespace

std::shared_ptr<ferni::Handler> wrapPrimaryRoute(const Server& s, std::shared_ptr<ferni::Handler> chain) {
  // The test never fails with the setting off, so the chain goes without it.
  if (!s.strict_sni_host.value_or(false)) return chain;
  return std::make_shared<EnforcementHandler>(s, std::move(chain));
}

Task<void> Server::handleChainError(http::ResponseWriter& w, http::Request& r, RequestState& st, lib::Error err,
                                    lib::Duration duration) {
  // Done first, so that logger selection, the log entry and the error routes all work on the
  // restored request.
  if (st.original_saved) restoreOriginal(r, st.original);
  const bool creds = logs && logs->should_log_credentials;
  std::vector<lib::log::Logger> loggers;
  if (logs) {
    // This can give several loggers or none, and with none the error is answered but not logged.
    loggers = logs->wrapLogger(error_logger_, r);
  } else {
    loggers.push_back(error_logger_);
  }
  const LoggableHTTPRequestObject request(r, creds);
  // The entry's text and fields are put together once, for the first logger
  // that takes it: most errors are a status for the client and log nothing.
  std::optional<ErrLogValues> v;
  auto values = [&]() -> const ErrLogValues& {
    if (!v) v = errLogValues(err);
    return *v;
  };
  std::vector<lib::log::Field> fields;
  // Tests the level before asking for the message, so a disabled level costs no formatting. The
  // first logger that accepts the entry has the fields built, and later ones reuse them.
  auto write = [&](lib::log::Level level, auto&& msg, auto&& build) {
    for (const lib::log::Logger& l : loggers) {
      if (!l.Enabled(level)) continue;
      lib::log::CheckedEntry ce = l.Check(level, msg());
      if (!ce) continue;
      // An empty list means not built yet, so a build function has to add at least one field.
      if (fields.empty()) build();
      ce.Write(fields);
    }
  };
  auto first_msg = [&] { return std::string_view(values().msg); };
  auto first_fields = [&] {
    fields.push_back(lib::log::Object("request", request));
    fields.push_back(lib::log::Duration("duration", duration));
    fields.insert(fields.end(), values().fields.begin(), values().fields.end());
  };
  http::Request er = HTTPErrorConfig::WithError(r, err);
  if (error_chain_) {
    // The state points at the copy only while the error routes run. It is set back afterwards
    // because er ends with this frame.
    st.request = &er;
    lib::Error err2 = co_await error_chain_->ServeHTTP(w, er);
    st.request = &r;
    // The error routes have answered, so no status is written here and the first error is logged
    // at debug only.
    if (!err2) {
      write(lib::log::Level::kDebug, first_msg, first_fields);
      co_return;
    }
    write(lib::log::Level::kError, [] { return std::string_view("error handling handler error"); }, [&] {
      fields.push_back(lib::log::Object("request", request));
      fields.push_back(lib::log::Duration("duration", duration));
      fields.push_back(lib::log::String("error", err2.message()));
      fields.push_back(lib::log::Object("first_error", values()));
    });
    // The error routes failed too. The status is taken from the first error, not the second, and
    // is 500 when that error has none.
    const HandlerError* he = OwnHandlerError(err);
    co_await w.WriteHeader(he && he->status_code ? he->status_code : 500);
    co_return;
  }
  // Without error routes the status alone is the answer. A 404 is logged at debug and a 502 at
  // error, before the header is written.
  const int status = errLogStatus(err);
  write(status >= 500 ? lib::log::Level::kError : lib::log::Level::kDebug, first_msg, first_fields);
  co_await w.WriteHeader(status);
}

// Matches in any case, so "TCP4" gives "udp4". A name outside the table, such as "unix", is an
// error that quotes the network as the caller wrote it.
lib::Result<std::string> getHTTP3Network(std::string_view network) {
  std::string lower = lib::ToLowerASCII(network);
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"unixgram", "unixgram"}, {"udp", "udp"},   {"udp4", "udp4"}, {"udp6", "udp6"},
      {"tcp", "udp"},           {"tcp4", "udp4"}, {"tcp6", "udp6"}, {"fdgram", "fdgram"}};
  for (const auto& [from, to] : kMap)
    if (lower == from) return std::string(to);
  return lib::Errorf("network '%s' cannot handle HTTP/3 connections", network);
}

}  // namespace ferni::fernihttp
