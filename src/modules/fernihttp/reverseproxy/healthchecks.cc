// Active health checks: provisioning of the settings, the checker task of a
// handler, one probe per upstream per sweep, and the verdict.
#include "modules/fernihttp/reverseproxy/healthchecks.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "ferni/network_address.h"
#include "ferni/process_runtime.h"
#include "ferni/replacer.h"
#include "lib/async/runtime.h"
#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/http/body.h"
#include "lib/http/client/client.h"
#include "lib/http/client/transport.h"
#include "lib/http/client/transport_dial.h"
#include "lib/http/header.h"
#include "lib/log/stacktrace.h"
#include "lib/net/host_port.h"
#include "lib/proxyproto/header.h"
#include "lib/regex/regex.h"
#include "modules/fernievents/app.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/health_metric.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

namespace log = lib::log;
using lib::async::Task;

namespace {

// Stands in for an interval or timeout that is zero or negative.
constexpr auto kDefaultInterval = lib::kSecond * 30;
constexpr auto kDefaultTimeout = lib::kSecond * 5;
// What is read of a body nobody looks at, so that its connection can serve
// again; a longer one costs the connection, not memory or time.
constexpr int64_t kDrainLimit = 64 << 10;

// Other 3xx codes, such as 300 and 304, are judged as the final answer.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Reads at most limit bytes of the body (fewer when it ends first).
Task<lib::Result<std::string>> readUpTo(lib::http::Body& body, int64_t limit) {
  // The buffer holds at most 16 KiB and each read is capped by what is left of limit. With a limit
  // of 20000, a first full read takes 16384 bytes and the next asks for at most 3616, so out never
  // exceeds the limit. A read error other than the end of the body discards what was gathered.
  std::string out;
  std::string buf(std::min<int64_t>(limit, 16 << 10), '\0');
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    lib::Result<size_t> n = co_await body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (lib::Is(n.error(), lib::ErrEOF())) break;
      co_return n.error();
    }
    out.append(buf.data(), *n);
  }
  co_return out;
}

// A limit of 0 closes without reading. Read errors are dropped, as the verdict does not depend on
// what is drained.
Task<void> drainAndClose(lib::http::Body& body, int64_t limit) {
  if (limit > 0) (void)co_await readUpTo(body, limit);
  (void)body.Close();
}

// A connection to the upstream that first says, with a LOCAL PROXY header,
// that it is the proxy's own and carries no client.
Task<lib::Result<lib::net::ConnPtr>> dialWithLocalHeader(lib::async::Ctx ctx, std::string network,
                                                         std::string address,
                                                         std::shared_ptr<const lib::http::DialerOptions> dialer,
                                                         std::shared_ptr<const std::string> header) {
  // The arguments are taken by value because the coroutine may suspend here and resume after its
  // caller's variables are gone.
  lib::Result<lib::net::ConnPtr> conn = co_await lib::http::DialStream(ctx, network, address, *dialer);
  if (!conn) co_return conn.error();
  // The header has to be the first bytes on the connection, so it is written before the transport
  // gets to see it. If that fails, the connection is closed here and the probe ends as a failed
  // request.
  if (lib::Error err = co_await (*conn)->Write(std::span<const char>(*header))) {
    (*conn)->Close();
    co_return err;
  }
  co_return conn;
}

}  // namespace

// ---- decisions ----

bool healthStatusExpected(int expect, int status) {
  // Zero means any 2xx. A value below 100 names a class: 4 accepts 400 to 499. Anything else must
  // match exactly, so 404 accepts only 404.
  if (expect == 0) return status >= 200 && status <= 299;
  if (expect < 100) return status >= expect * 100 && status <= expect * 100 + 99;
  return status == expect;
}

int64_t healthBodyLimit(int64_t maxSize) { return maxSize > 0 ? maxSize : kDefaultHealthBodyLimit; }

// Returns 1 when this result turned the upstream healthy, -1 when it turned it unhealthy, and 0
// when nothing changed or the count failed. The counters are cleared only by a flip, so a pass
// between two failures does not restart the failure count. With fails at 3, the results fail,
// fail, pass, fail reach activeFails 3 and flip the upstream on the last one.
int countActiveResult(Upstream& u, bool passed, const activeHealthSettings& s, lib::Error* countErr) {
  if (passed) {
    if (lib::Error err = u.countHealthPass(1)) {
      if (countErr) *countErr = err;
      return 0;
    }
    int32_t was = 1;
    // The exchange succeeds only if the upstream is still marked 1, so a healthy upstream whose
    // passes keep growing past the threshold reports no change, and of two concurrent results just
    // one reports the flip.
    if (u.activePasses.load() >= s.passes && u.unhealthy.compare_exchange_strong(was, 0)) {
      u.activePasses.store(0);
      u.activeFails.store(0);
      return 1;
    }
    return 0;
  }
  if (lib::Error err = u.countHealthFail(1)) {
    if (countErr) *countErr = err;
    return 0;
  }
  int32_t was = 0;
  if (u.activeFails.load() >= s.fails && u.unhealthy.compare_exchange_strong(was, 1)) {
    // Both counters start again from zero, so recovery needs the full number of passes counted
    // after this point.
    u.activePasses.store(0);
    u.activeFails.store(0);
    return -1;
  }
  return 0;
}

// Switches the probe to https when the handler's HTTP transport uses TLS, unless the port is
// listed as an exception. Ports are compared as text, and an empty port (a socket address without
// one) matches no numeric entry. For other transports the scheme stays as it was.
void overrideHealthCheckScheme(const Module* transport, lib::http::URL& u, std::string_view port) {
  const auto* ht = dynamic_cast<const HTTPTransport*>(transport);
  if (ht == nullptr || !ht->TLS) return;
  const std::vector<std::string>& except = ht->TLS->ExceptPorts;
  if (std::find(except.begin(), except.end(), port) == except.end()) u.scheme = "https";
}

// ---- the checker ----

class activeHealthChecker : public std::enable_shared_from_this<activeHealthChecker> {
 public:
  // Settings, after their defaults.
  std::string method;
  // Used for the probe's URL only when uri is not set.
  std::string path;
  std::optional<lib::http::URL> uri;
  // Replaces the URL's host and takes precedence over port.
  std::string upstream;
  int port = 0;
  std::map<std::string, std::vector<std::string>> headers;  // canonical names
  std::string body;
  bool followRedirects = false;
  lib::Duration interval;
  lib::Duration timeout;
  // Both thresholds are at least 1 once provisioned.
  activeHealthSettings thresholds;
  int64_t maxSize = 0;
  int expectStatus = 0;
  std::optional<lib::regex::Regex> expectBody;

  log::Logger logger;
  // The handler's static list as it was when provisioned; the upstreams are shared with the
  // handler, so a flip here is what it sees.
  std::vector<std::shared_ptr<Upstream>> upstreams;
  std::shared_ptr<Module> transportModule;
  // Points into transportModule, which is held beside it so that a probe outliving the handler
  // still has its transport.
  RoundTripper* transport = nullptr;
  // Probes over a transport that sends PROXY headers say LOCAL instead.
  std::shared_ptr<lib::http::Transport> localProxyTransport;
  // The encoded header, made once at provisioning and written unchanged on each new probe
  // connection.
  std::shared_ptr<const std::string> localProxyHeader;
  std::shared_ptr<const lib::http::DialerOptions> dialer;
  std::shared_ptr<Module> eventsModule;
  // Null when the events app is of another type; flips are then not announced as events.
  // eventsModule keeps the object alive.
  fernievents::App* events = nullptr;
  // The handler's context: the origin of events. Used only while not stopped.
  Context handlerCtx;

  // The checker must already be owned by a shared_ptr. The context and started_ are set before the
  // task is spawned, since the task and its probes read them.
  void start(const lib::async::Ctx& parent) {
    std::tie(ctx_, cancel_) = lib::async::WithCancel(parent);
    started_ = true;
    ProcessRuntime().Spawn(run(shared_from_this()));
  }

  void stop() {
    {
      // recordResult holds the same mutex from its check to its last use of the handler's context.
      // Once this block is left, no result is being recorded and none will be, so the handler may
      // go on with its teardown.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    // cancel_ is assigned by start alone, so a checker that was provisioned but not started has
    // nothing to cancel. Cancelling also cuts short the probes in flight, whose contexts derive
    // from ctx_.
    if (started_) cancel_();
  }

  // Also once the handler's configuration is being unloaded: its context
  // ends before its Cleanup runs.
  bool stopped() {
    std::lock_guard lock(mu_);
    return stoppedLocked();
  }

 private:
  // Static, with the reference as a parameter, so that the coroutine frame owns the checker for as
  // long as it runs. The first sweep comes at once; an upstream need not wait a whole interval for
  // its first probe.
  static Task<void> run(std::shared_ptr<activeHealthChecker> self) {
    try {
      self->sweep();
      lib::async::Ticker tick(self->interval.ToChrono());
      while (!co_await tick.Next(self->ctx_)) {
        if (self->stopped()) break;
        self->sweep();
      }
    } catch (const std::exception& e) {
      self->logger.Error("active health checker panicked", log::String("error", e.what()),
                         log::OwnedString("stack", log::CaptureStack(0)));
    }
  }

  // Starts one probe per static upstream and does not wait for them.
  void sweep() {
    // Probes stay on the loop that runs the sweep; without a current loop the process runtime
    // takes them. As nobody waits for them, a probe whose timeout is longer than the interval can
    // still be running when the next sweep starts another for the same upstream.
    lib::async::Loop* loop = lib::async::Loop::Current();
    for (const std::shared_ptr<Upstream>& u : upstreams) {
      Task<void> task = checkUpstream(shared_from_this(), u);
      if (loop != nullptr) {
        loop->Spawn(std::move(task));
      } else {
        ProcessRuntime().Spawn(std::move(task));
      }
    }
  }

  // Owns both the checker and the upstream while the probe is suspended. Exceptions stop here, so
  // one failing probe ends neither the others nor the ticker loop.
  static Task<void> checkUpstream(std::shared_ptr<activeHealthChecker> self, std::shared_ptr<Upstream> u) {
    try {
      co_await self->check(*u);
    } catch (const std::exception& e) {
      self->logger.Error("active health checker panicked", log::String("error", e.what()),
                         log::OwnedString("stack", log::CaptureStack(0)));
    }
  }

  Task<void> check(Upstream& u) {
    Replacer repl;
    // This replacer has no client request behind it. A dial address that cannot be resolved
    // without one is logged and skipped, leaving the upstream's health as it is.
    lib::Result<std::string> dial = repl.ReplaceOrErr(u.Dial, true, true);
    if (!dial) {
      logger.Error("invalid use of placeholders in dial address for active health checks",
                   log::String("address", u.Dial), log::Err(dial.error()));
      co_return;
    }
    lib::Result<NetworkAddress> addr = ParseNetworkAddressWithDefaults(*dial, "tcp", 0);
    if (!addr) {
      logger.Error("bad network address", log::String("address", *dial), log::Err(addr.error()));
      co_return;
    }
    if (u.activeHealthCheckPort != 0) {
      if (addr->IsUnixNetwork() || addr->IsFdNetwork()) addr->Network = "tcp";
      addr->StartPort = addr->EndPort = static_cast<unsigned>(u.activeHealthCheckPort);
    }
    // One probe can speak for one address only, so a range is refused instead of testing just its
    // first port.
    if (addr->PortRangeSize() != 1) {
      logger.Error("multiple addresses (upstream must map to only one address)", log::String("address", *dial));
      co_return;
    }
    // Serves as the URL's default host and as the name in logs and events. A socket path cannot
    // stand in a URL's host, hence "localhost".
    const std::string hostAddr = addr->IsUnixNetwork() || addr->IsFdNetwork() ? "localhost" : addr->JoinHostPort(0);

    // The socket to probe: the override's, else the upstream's own.
    Upstream probe;
    const Upstream* target = &u;
    // Only the dialled socket changes here. The result is still counted on u, the upstream that
    // takes the traffic.
    if (!u.activeHealthCheckUpstream.empty()) {
      probe.Dial = u.activeHealthCheckUpstream;
      target = &probe;
    } else if (u.activeHealthCheckPort != 0) {
      probe.Dial = hostAddr;
      target = &probe;
    }
    DialInfo di;
    if (lib::Result<DialInfo> filled = target->fillDialInfo(repl)) di = std::move(*filled);

    // di stays in this frame until the probe is finished; the request's context carries just a
    // pointer to it.
    if (lib::Error err = co_await doActiveHealthCheck(di, hostAddr, *dial, u)) {
      logger.Error("active health check failed", log::String("address", hostAddr), log::Err(err));
    }
  }

  // One probe; an error only for a request that cannot be made, which
  // changes no health.
  Task<lib::Error> doActiveHealthCheck(const DialInfo& di, const std::string& hostAddr, const std::string& dialAddr,
                                       Upstream& u) {
    lib::http::URL url;
    url.scheme = "http";
    url.host = hostAddr;
    if (!upstream.empty()) {
      url.host = upstream;
    } else if (port != 0) {
      std::string host = hostAddr;
      if (lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(hostAddr)) host = hp->host;
      url.host = lib::net::JoinHostPort(host, std::to_string(port));
    }
    std::string hostPort;
    // Stays empty when hostAddr has no port, as with "localhost" for a unix socket.
    if (lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(hostAddr)) hostPort = hp->port;
    overrideHealthCheckScheme(transportModule.get(), url, hostPort);
    if (uri) {
      // The raw path is copied along with the decoded one to keep the escaping of the configured
      // URI.
      url.path = uri->path;
      url.raw_path = uri->raw_path;
      url.raw_query = uri->raw_query;
    } else {
      url.path = path;
    }

    Replacer repl;
    std::optional<std::string> bodyText;
    // An optional, so that a missing body is told apart from a present one here and when a
    // redirect has to send it again.
    if (!body.empty()) bodyText = repl.ReplaceKnown(body, "");

    lib::Result<lib::http::Request> made =
        lib::http::NewRequest(method, url.String(), bodyText ? lib::http::BodyFromString(*bodyText) : nullptr);
    // An error returned before the exchange is only logged by the caller; it counts neither as a
    // pass nor as a failure, since it says nothing about the upstream.
    if (!made) co_return lib::Errorf("making request: %v", made.error());
    lib::http::Request req = std::move(*made);
    if (bodyText) req.content_length = static_cast<int64_t>(bodyText->size());

    // The exchange, redirects and body included, ends within the timeout.
    auto [probeCtx, cancelProbe] = lib::async::WithTimeout(ctx_, timeout.ToChrono());
    // The transport learns from this value which socket to dial, which may differ from the URL's
    // host.
    req.SetContext(lib::async::WithValue(probeCtx, kDialInfoCtxKey, static_cast<const DialInfo*>(&di)));
    // Its own request state: a second replacer with the request's
    // placeholders, and the request as first made.
    RequestStateHandle state(req);
    // Saved before the configured headers are applied, so the original describes the request as
    // built from the settings.
    state->original.method = req.method;
    state->original.url = req.url;
    state->original.request_uri = req.url.RequestURI();
    state->original_saved = true;

    // Set before the loop so that header names and values can refer to the probed upstream.
    repl.Set("http.reverse_proxy.active.target_upstream", dialAddr);
    for (const auto& [rawName, values] : headers) {
      const std::string name = repl.ReplaceAll(rawName, "");
      // Host is a field of the request and not a header entry, so it is taken out of the loop.
      // Only its first value counts, and an empty list gives an empty host.
      if (name == "Host") {
        req.host = repl.ReplaceAll(values.empty() ? std::string_view() : std::string_view(values.front()), "");
        continue;
      }
      const std::string canonical = lib::http::CanonicalHeaderKey(name);
      // Add, not Set: several values for one name are all sent.
      for (const std::string& v : values) req.header.Add(canonical, repl.ReplaceKnown(v, ""));
    }

    // Declared before the response so that it is destroyed after it: the redirected requests
    // outlive the response read from them.
    std::vector<std::shared_ptr<lib::http::Request>> chain;
    lib::Result<lib::http::ResponsePtr> resp = co_await send(req, di, probeCtx, bodyText, chain);
    if (!resp) {
      // At shutdown the cancelled context makes pending probes fail; logging those would blame the
      // upstream. recordResult drops them for the same reason.
      if (!stopped()) logger.Info("HTTP request failed", log::String("host", hostAddr), log::Err(resp.error()));
      recordResult(u, hostAddr, false);
      cancelProbe();
      co_return lib::Error();
    }
    lib::http::Response& r = **resp;
    // The match limit and the drain limit differ. With maxSize 1000 both are 1000; with 1 MiB the
    // pattern sees up to 1 MiB but at most 64 KiB more is drained; with 0 the default limit
    // applies to the match and 64 KiB to the drain.
    const int64_t limit = healthBodyLimit(maxSize);
    const int64_t drain = maxSize > 0 ? std::min(maxSize, kDrainLimit) : kDrainLimit;
    bool passed = true;
    if (expectStatus != 0 ? !healthStatusExpected(expectStatus, r.status_code)
                          : !healthStatusExpected(0, r.status_code)) {
      logger.Info(expectStatus != 0 ? "unexpected status code" : "status code out of tolerances",
                  log::Int("status_code", r.status_code), log::String("host", hostAddr));
      passed = false;
    } else if (expectBody) {
      // The body is read only after the status was accepted, and a pattern that would match beyond
      // the limit does not count. A body that breaks off midway is a failure.
      lib::Result<std::string> got = co_await readUpTo(*r.body, limit);
      if (!got) {
        logger.Info("failed to read response body", log::String("host", hostAddr), log::Err(got.error()));
        passed = false;
      } else if (!expectBody->MatchString(*got)) {
        logger.Info("response body failed expectations", log::String("host", hostAddr));
        passed = false;
      }
    }
    // Draining comes before the cancel, since the read runs under the probe's context and would be
    // cut off by it.
    co_await drainAndClose(*r.body, drain);
    cancelProbe();
    recordResult(u, hostAddr, passed);
    co_return lib::Error();
  }

  // Sends the probe, following redirects when asked (as far as the time
  // limit allows). The requests of the chain stay in chain while the
  // response is read.
  Task<lib::Result<lib::http::ResponsePtr>> send(lib::http::Request& first, const DialInfo& di,
                                                 const lib::async::Ctx& probeCtx,
                                                 const std::optional<std::string>& bodyText,
                                                 std::vector<std::shared_ptr<lib::http::Request>>& chain) {
    // The first request belongs to the caller; later ones are owned by chain, so cur stays valid
    // through each turn of the loop.
    lib::http::Request* cur = &first;
    for (;;) {
      lib::Result<lib::http::ResponsePtr> resp = co_await roundTrip(*cur);
      if (!resp) co_return resp;
      lib::http::Response& r = **resp;
      const std::string_view location = r.header.Get("Location");
      // A redirect status without a Location is returned like any other response and then judged
      // by its status.
      if (!followRedirects || !isRedirect(r.status_code) || location.empty()) co_return resp;

      // Relative targets are resolved against the current hop, not the first: after a hop to /a/b,
      // a Location of "c" means /a/c.
      lib::Result<lib::http::URL> next = lib::http::ResolveReference(cur->url, location);
      if (!next) {
        (void)r.body->Close();
        co_return lib::Errorf("failed to parse Location header %q: %w", std::string(location), next.error());
      }
      co_await drainAndClose(*r.body, kDrainLimit);
      const bool keepMethod = r.status_code == 307 || r.status_code == 308;
      auto req = std::make_shared<lib::http::Request>();
      // A POST answered with 302 goes on as a GET without a body, while 307 and 308 repeat the
      // method and send the body text again. HEAD stays HEAD in both cases.
      req->method = keepMethod || cur->method == "HEAD" ? cur->method : std::string("GET");
      req->url = std::move(*next);
      req->host = req->url.host;
      req->header = cur->header;
      if (keepMethod && bodyText) {
        req->body = lib::http::BodyFromString(*bodyText);
        req->content_length = static_cast<int64_t>(bodyText->size());
      } else {
        // These described the body that is no longer sent.
        req->header.Del("Content-Type");
        req->header.Del("Content-Length");
      }
      req->extension = first.extension;
      // The upstream's socket serves only the upstream's own host.
      if (req->url.host == first.url.host) {
        req->SetContext(lib::async::WithValue(probeCtx, kDialInfoCtxKey, static_cast<const DialInfo*>(&di)));
      } else {
        req->SetContext(probeCtx);
      }
      chain.push_back(req);
      cur = req.get();
    }
  }

  Task<lib::Result<lib::http::ResponsePtr>> roundTrip(lib::http::Request& req) {
    // Without PROXY headers, probes take the same transport as proxied requests.
    if (!localProxyTransport) co_return co_await transport->RoundTrip(req);
    // A pointer to the stored pointer, so both levels are checked: a redirect to another host
    // carries no dial info at all.
    const DialInfo* const* di = req.Context().Value(kDialInfoCtxKey);
    std::string unixPath;
    if (di != nullptr && *di != nullptr && (*di)->Network.starts_with("unix")) unixPath = (*di)->Address;
    auto opts = std::make_shared<lib::http::ClientRequestOptions>();
    // Everything is captured by value because the transport may call this after the present frame
    // has moved on. For a unix upstream the URL's host is only a name, so network and address are
    // replaced by the socket's.
    opts->dial = [header = localProxyHeader, dialer = dialer, unixPath](lib::async::Ctx ctx, std::string network,
                                                                        std::string address) {
      if (!unixPath.empty()) network = "unix", address = unixPath;
      return dialWithLocalHeader(std::move(ctx), std::move(network), std::move(address), dialer, header);
    };
    // Names the LOCAL header and the socket path, because the URL's host alone is "localhost" for
    // different unix sockets and could not tell their connections apart.
    opts->conn_key = unixPath.empty() ? std::string("proxy=local") : "proxy=local unix=" + unixPath;
    req.SetContext(lib::http::WithClientRequestOptions(req.Context(), std::move(opts)));
    co_return co_await localProxyTransport->RoundTrip(req);
  }

  // Counts one verdict; flips the upstream's health when a threshold is
  // reached, announcing each flip once.
  void recordResult(Upstream& u, const std::string& hostAddr, bool passed) {
    // Held until the event is emitted, so stop cannot complete while the handler's context is in
    // use, and results of concurrent probes are counted one after another.
    std::lock_guard lock(mu_);
    // A probe cut short by the handler's end says nothing about the upstream.
    if (stoppedLocked()) return;
    lib::Error countErr;
    const int changed = countActiveResult(u, passed, thresholds, &countErr);
    if (countErr) {
      logger.Error(passed ? "could not count active health pass" : "could not count active health failure",
                   log::String("host", u.Dial), log::Err(countErr));
      return;
    }
    // Most results end here without log, gauge or event, as only a flip is announced.
    if (changed == 0) return;
    if (changed > 0) logger.Info("host is up", log::String("host", hostAddr));
    // The gauge follows at once rather than at its next refresh.
    (void)upstreamsHealthy().set(u.Dial, u.Healthy() ? 1 : 0);
    if (events != nullptr) {
      auto data = std::make_shared<EventData>();
      data->emplace("host", lib::json::Value(hostAddr));
      events->Emit(handlerCtx, changed > 0 ? "healthy" : "unhealthy", std::move(data));
    }
  }

  // Needs mu_ held. ctx_ is looked at only after start has set it.
  bool stoppedLocked() const { return stopped_ || (started_ && ctx_.Done()); }

  lib::async::Ctx ctx_;
  lib::async::CancelFunc cancel_;
  bool started_ = false;
  std::mutex mu_;
  bool stopped_ = false;
};

void activeHealthCheckerHandle::set(std::shared_ptr<activeHealthChecker> c) {
  // The former checker is stopped first, so two never run for one handle. The new one stays idle
  // until start.
  reset();
  checker_ = std::move(c);
}

void activeHealthCheckerHandle::start(const lib::async::Ctx& ctx) {
  if (checker_) checker_->start(ctx);
}

void activeHealthCheckerHandle::reset() {
  if (checker_) checker_->stop();
  checker_.reset();
}

// ---- provisioning ----

bool ActiveHealthChecks::IsEnabled() const { return !Path.empty() || !URI.empty() || Port != 0; }

lib::Error ActiveHealthChecks::Provision(Handler& h) {
  if (!IsEnabled()) return {};
  auto c = std::make_shared<activeHealthChecker>();
  for (const auto& [name, values] : Headers) {
    // Names that differ only in case share one entry: values given under "x-probe" and "X-Probe"
    // are joined, not overwritten.
    std::vector<std::string>& dst = c->headers[lib::http::CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  if (Method.empty()) Method = "GET";
  c->logger = h.logger.Named("health_checker.active");
  if (!Path.empty()) c->logger.Warn("the 'path' option is deprecated, please use 'uri' instead!");
  if (!URI.empty()) {
    lib::Result<lib::http::URL> parsed = lib::http::ParseURL(URI);
    if (!parsed) return parsed.error();
    c->uri = std::move(*parsed);
  }
  c->timeout = Timeout.Nanoseconds() > 0 ? Timeout : lib::Duration(kDefaultTimeout);
  c->followRedirects = FollowRedirects;
  c->transportModule = h.transportModule;
  c->transport = h.Transport;
  if (auto* ht = dynamic_cast<HTTPTransport*>(h.transportModule.get()); ht && ht->ProxyProtocolEnabled()) {
    // A probe has no client to name in a PROXY header: it says LOCAL, which
    // an upstream that requires the header accepts as the proxy's own.
    c->localProxyTransport = ht->transport();
    // The transport has to be provisioned before the health checks, as its client is taken over
    // here.
    if (!c->localProxyTransport) return lib::Error("health_checks.active: the transport is not provisioned");
    lib::proxyproto::Header local = lib::proxyproto::MakeLocalHeader();
    if (ht->ProxyProtocol == "v1") {
      local.version = 1;
      c->localProxyHeader = std::make_shared<const std::string>(lib::proxyproto::EncodeV1(local));
    } else {
      lib::Result<std::string> v2 = lib::proxyproto::EncodeV2(local);
      if (!v2) return v2.error();
      c->localProxyHeader = std::make_shared<const std::string>(std::move(*v2));
    }
    // A copy of the transport's dial options, so that probes connect under the same settings as
    // proxied requests.
    c->dialer = std::make_shared<const lib::http::DialerOptions>(c->localProxyTransport->Options().dialer);
  }

  for (const auto& u : h.Upstreams) {
    // Stored on the shared upstream objects, where check reads them for each probe. The full
    // address wins over the port when both are given.
    if (!Upstream.empty()) {
      u->activeHealthCheckUpstream = Upstream;
    } else if (Port != 0) {
      u->activeHealthCheckPort = Port;
    }
  }
  // A ticker needs a positive period.
  if (Interval.Nanoseconds() <= 0) Interval = lib::Duration(kDefaultInterval);
  if (!ExpectBody.empty()) {
    lib::Result<lib::regex::Regex> re = lib::regex::Regex::Compile(ExpectBody);
    // A bad pattern fails provisioning instead of failing each probe later.
    if (!re) return lib::Errorf("expect_body: compiling regular expression: %v", re.error());
    c->expectBody = std::move(*re);
  }
  // At 1 a single result is enough to flip the upstream.
  if (Passes < 1) Passes = 1;
  if (Fails < 1) Fails = 1;

  lib::Result<std::shared_ptr<Module>> events = h.ctx.App("events");
  if (!events) return lib::Errorf("getting events app: %v", events.error());
  c->eventsModule = *events;
  c->events = dynamic_cast<fernievents::App*>(events->get());

  c->method = Method;
  c->path = Path;
  c->upstream = Upstream;
  c->port = Port;
  c->body = Body;
  c->interval = Interval;
  c->thresholds = activeHealthSettings{Passes, Fails};
  c->maxSize = MaxSize;
  c->expectStatus = ExpectStatus;
  // Copied after the loop above has written the overrides. Upstreams that the handler obtains in
  // other ways are not probed.
  c->upstreams = h.Upstreams;
  c->handlerCtx = h.ctx;
  // Reached only when all the steps before succeeded. The checker is stored but not running; the
  // handle's start sets it going.
  h.healthChecker_.set(std::move(c));
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy
