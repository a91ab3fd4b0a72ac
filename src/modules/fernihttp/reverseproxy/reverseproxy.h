// The reverse proxy handler "http.handlers.reverse_proxy": prepares one
// upstream request per client request, then tries upstreams chosen by its
// selection policy through its transport, retrying within its limits, and
// streams the chosen response back.
#pragma once

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/client/client_response.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/net/ip_prefix.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/headers/headers.h"
#include "modules/fernihttp/matchers/response_handlers_voviridod.h"
#include "modules/fernihttp/response_handler.h"
#include "modules/fernihttp/reverseproxy/health_metric.h"
#include "modules/fernihttp/reverseproxy/healthchecks.h"
#include "modules/fernihttp/reverseproxy/response_handling.h"
#include "modules/fernihttp/reverseproxy/upgrades.h"
#include "modules/fernihttp/reverseproxy/upstreams.h"
#include "modules/fernihttp/rewrite/rewrite.h"
#include "modules/fernihttp/route.h"

namespace ferni::ferniconfig::httpfernifile {
class Helper;
}

namespace ferni::fernihttp::reverseproxy {

class bodyNopCloserIfNotRead;
// Where each attempt's header starts, when header operations change it.
struct requestStart {
  lib::http::Header header;
  std::string host;
};
class Handler;

// Chooses one available upstream of the pool, or none.
class Selector {
 public:
  virtual ~Selector() = default;
  virtual Upstream* Select(const UpstreamPool& pool, lib::http::Request& r, lib::http::ResponseWriter& w) = 0;
};

// Produces upstreams per request (dynamic sources plug in here).
class UpstreamSource {
 public:
  virtual ~UpstreamSource() = default;
  virtual lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> GetUpstreams(
      lib::http::Request& r) = 0;
};
class CachingUpstreamSource : public UpstreamSource {
 public:
  virtual lib::Error ResetCache(lib::http::Request& r) = 0;
};

// What a transport module offers: the round trip, and optional extras.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual lib::async::Task<lib::Result<lib::http::ResponsePtr>> RoundTrip(lib::http::Request& req) = 0;
};
class BufferedTransport {
 public:
  virtual ~BufferedTransport() = default;
  virtual std::pair<int64_t, int64_t> DefaultBufferSizes() const = 0;
};
class RequestHeaderOpsTransport {
 public:
  virtual ~RequestHeaderOpsTransport() = default;
  virtual std::optional<headers::HeaderOps> RequestHeaderOps() const = 0;
};
class ContentLengthRequiredTransport {
 public:
  virtual ~ContentLengthRequiredTransport() = default;
  virtual bool RequiresContentLength() const = 0;
};
class ProxyProtocolTransport {
 public:
  virtual ~ProxyProtocolTransport() = default;
  virtual bool ProxyProtocolEnabled() const = 0;
};
class TLSTransport {
 public:
  virtual ~TLSTransport() = default;
  virtual bool TLSEnabled() const = 0;
  virtual void EnableTLS() = 0;
};
class H2CTransport {
 public:
  virtual ~H2CTransport() = default;
  virtual void EnableH2C() = 0;
};

struct LoadBalancing {
  lib::json::RawJSON SelectionPolicyRaw;  // "selection_policy"
  int Retries = 0;                        // "retries"
  lib::Duration TryDuration;              // "try_duration"
  lib::Duration TryInterval;              // "try_interval"
  RawMatcherSets RetryMatchRaw;           // "retry_match"

  std::shared_ptr<Module> selectionModule;
  Selector* SelectionPolicy = nullptr;
  MatcherSets RetryMatch;
};
FERNI_JSON_FIELDS(LoadBalancing,
                  (SelectionPolicyRaw, "selection_policy", omitempty,
                   module("http.reverse_proxy.selection_policies", "policy")),
                  (Retries, "retries", omitempty), (TryDuration, "try_duration", omitempty),
                  (TryInterval, "try_interval", omitempty),
                  (RetryMatchRaw, "retry_match", omitempty, module("http.matchers")));

struct PassiveHealthChecks {
  lib::Duration FailDuration;          // "fail_duration"
  int MaxFails = 0;                    // "max_fails"
  int UnhealthyRequestCount = 0;       // "unhealthy_request_count"
  std::vector<int> UnhealthyStatus;    // "unhealthy_status"
  lib::Duration UnhealthyLatency;      // "unhealthy_latency"
};
FERNI_JSON_FIELDS(PassiveHealthChecks, (FailDuration, "fail_duration", omitempty),
                  (MaxFails, "max_fails", omitempty), (UnhealthyRequestCount, "unhealthy_request_count", omitempty),
                  (UnhealthyStatus, "unhealthy_status", omitempty),
                  (UnhealthyLatency, "unhealthy_latency", omitempty));

// The settings of active checks (the checker: healthchecks.cc).
struct ActiveHealthChecks {
  std::string Path;                                       // "path"
  std::string URI;                                        // "uri"
  std::string Upstream;                                   // "upstream"
  int Port = 0;                                           // "port"
  std::map<std::string, std::vector<std::string>> Headers;  // "headers"
  std::string Method;                                     // "method"
  std::string Body;                                       // "body"
  bool FollowRedirects = false;                           // "follow_redirects"
  lib::Duration Interval;                                 // "interval"
  lib::Duration Timeout;                                  // "timeout"
  int Passes = 0;                                         // "passes"
  int Fails = 0;                                          // "fails"
  int64_t MaxSize = 0;                                    // "max_size"
  int ExpectStatus = 0;                                   // "expect_status"
  std::string ExpectBody;                                 // "expect_body"

  // Enabled by a probe target: uri, path or port.
  bool IsEnabled() const;
  // Fills the defaults and prepares the handler's checker (not started).
  lib::Error Provision(Handler& h);
};
FERNI_JSON_FIELDS(ActiveHealthChecks, (Path, "path", omitempty), (URI, "uri", omitempty),
                  (Upstream, "upstream", omitempty), (Port, "port", omitempty), (Headers, "headers", omitempty),
                  (Method, "method", omitempty), (Body, "body", omitempty),
                  (FollowRedirects, "follow_redirects", omitempty), (Interval, "interval", omitempty),
                  (Timeout, "timeout", omitempty), (Passes, "passes", omitempty), (Fails, "fails", omitempty),
                  (MaxSize, "max_size", omitempty), (ExpectStatus, "expect_status", omitempty),
                  (ExpectBody, "expect_body", omitempty));

struct HealthChecks {
  std::optional<ActiveHealthChecks> Active;    // "active"
  std::optional<PassiveHealthChecks> Passive;  // "passive"
};
FERNI_JSON_FIELDS(HealthChecks, (Active, "active", omitempty), (Passive, "passive", omitempty));

// The header operations of the handler: request and response.
struct HeaderConfig {
  std::optional<headers::HeaderOps> request;
  std::optional<headers::RespHeaderOps> response;
};
FERNI_JSON_FIELDS(HeaderConfig, (request, "request", omitempty), (response, "response", omitempty));

class Handler final : public Module,
                      public Provisioner,
                      public CleanerUpper,
                      public MiddlewareHandler,
                      public ferniconfig::voviridod::Unmarshaler {
 public:
  lib::json::RawJSON TransportRaw;                    // "transport"
  lib::json::RawJSON CBRaw;                           // "circuit_breaker"
  std::optional<LoadBalancing> LB;                    // "load_balancing"
  std::optional<HealthChecks> Health;                 // "health_checks"
  std::vector<std::shared_ptr<Upstream>> Upstreams;   // "upstreams"
  lib::json::RawJSON DynamicUpstreamsRaw;             // "dynamic_upstreams"
  lib::Duration FlushInterval;                        // "flush_interval"
  std::vector<std::string> TrustedProxies;            // "trusted_proxies"
  std::optional<HeaderConfig> Headers;                // "headers"
  int64_t RequestBuffers = 0;                         // "request_buffers"
  int64_t ResponseBuffers = 0;                        // "response_buffers"
  std::string ProxyStatusName;                        // "proxy_status_name"
  lib::Duration StreamTimeout;                        // "stream_timeout"
  int StreamBufferSize = 0;                           // "stream_buffer_size"
  lib::Duration StreamCloseDelay;                     // "stream_close_delay"
  std::optional<rewrite::Rewrite> Rewrite;            // "rewrite"
  std::vector<ResponseHandler> HandleResponses;       // "handle_response"
  bool VerboseLogs = false;                           // "verbose_logs"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Cleanup() override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
  // The reverse_proxy directive's line and block.
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  // Turns the directive's handle_response blocks into routes (they may name
  // response matchers defined anywhere in the block).
  lib::Error FinalizeUnmarshalVoviridod(ferniconfig::httpfernifile::Helper& h);

  // --- below: provisioned state and the pieces of a request's road ---

  // One health_* line of the directive's block.
  lib::Error readHealthSubdirective(ferniconfig::voviridod::Dispenser& d, const std::string& sub, bool& upstreamSet);

  // ServeHTTP for a request with a body: the body is guarded first.
  lib::async::Task<lib::Error> serveGuarded(lib::http::ResponseWriter& w, lib::http::Request& r,
                                            fernihttp::Handler& next);
  // ServeHTTP once the client's body is guarded.
  lib::async::Task<lib::Error> serveProxied(lib::http::ResponseWriter& w, lib::http::Request& r,
                                            fernihttp::Handler& next);
  lib::async::Task<lib::Error> serveProxied(lib::http::ResponseWriter& w, lib::http::Request& r,
                                            fernihttp::Handler& next, Replacer& repl);
  lib::async::Task<lib::Error> serveWithOwnReplacer(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                    fernihttp::Handler& next);
  // Reads the body ahead as configured; whole: the body held whole, if it ended.
  lib::async::Task<void> readAhead(lib::http::Request& upstreamReq, std::shared_ptr<const std::string>& whole);
  // The attempts' count and time, for the placeholders.
  static void recordAttempts(Replacer& repl, int retries, lib::async::Clock::time_point start);
  // The upstream request into out; on failure the handler's error.
  lib::Error prepareUpstream(lib::http::ResponseWriter& w, lib::http::Request& r, Replacer& repl,
                             lib::http::Request& out);
  // The error (and Proxy-Status) once no attempt succeeded.
  lib::Error attemptsFailed(lib::http::ResponseWriter& w, const lib::Error& proxyErr) const;
  void logRetry(const lib::Error& proxyErr) const;
  void provisionUpstream(Upstream& u, bool dynamic);
  // The upstream request made from the client's, into out.
  lib::Error prepareRequest(lib::http::Request& req, Replacer& repl, lib::http::Request& out);
  // peerHost: the host part of req's peer address, nullopt when that does
  // not split into host and port.
  lib::Error addForwardedHeaders(lib::http::Request& req, std::optional<std::string_view> peerHost) const;
  bool incrementalRequestConflicts(const lib::http::Request& r) const;
  // One attempt's upstream, and what it needs held while it runs.
  struct Attempt {
    std::vector<std::shared_ptr<Upstream>> dynamicUpstreams;
    UpstreamPool dynamicCandidates;
    const UpstreamPool* candidates = nullptr;  // null: the configured ones
    Upstream* upstream = nullptr;
    const DialInfo* di = nullptr;
    std::optional<DialInfo> madeDial;
  };
  // kProxy: go ahead with the round trip; kRetry: err failed the attempt,
  // another may follow; kStop: err is the result; kClientGone: the client
  // went away (answered with 499).
  enum class AttemptStep { kProxy, kRetry, kStop, kClientGone };
  // The upstreams a dynamic source names for this attempt, into at.
  lib::async::Task<void> fetchDynamicUpstreams(Attempt& at, lib::http::Request& upstreamReq, int retries);
  // Picks the upstream and readies the request for it.
  AttemptStep startAttempt(Attempt& at, lib::http::Request& upstreamReq, lib::http::ResponseWriter& w,
                           const lib::Error& prevErr, Replacer& repl, const requestStart* reqStart,
                           bool wasIncremental, lib::Error& err);
  // What the round trip's result err means for the attempts.
  AttemptStep endAttempt(lib::Error& err, const lib::http::Request& clientReq, Upstream& upstream);
  // The first handle_response entry that accepts the response: its routes
  // run (handled is set, and their result returned), or its status replaces
  // the response's.
  lib::async::Task<lib::Error> handleResponse(lib::http::ResponseWriter& w, lib::http::Request& clientReq,
                                              lib::http::Response& res, Replacer& repl,
                                              lib::async::Clock::time_point start, fernihttp::Handler& next,
                                              bool& handled);
  lib::Error provisionHandleResponse(Context& ctx);
  // How far the response's finishing went without waiting.
  struct Finish {
    // kHeader: the status is still to be written; kHeld: the held body's
    // rest; kCopy: the body's copy loop; kBodySent: the body went (copyErr
    // if it failed).
    enum class Stage { kUpgrade, kHeader, kHeld, kCopy, kBodySent };
    Stage stage = Stage::kHeader;
    std::vector<std::string> announced;  // the trailer fields announced
    int64_t interval = 0;
    std::span<const char> rest;
    lib::Error copyErr;
  };
  // The response's header made ready for the client and moved over; a
  // refused answer's error.
  lib::Error beginFinal(lib::http::ResponseWriter& w, const lib::http::Request& req, lib::http::Response& res,
                        Replacer& repl, Finish& f);
  static void abortFinal(lib::http::ResponseWriter& w, lib::http::Response& res);
  // After the status went out: a body held whole goes in one write when
  // the writer takes it at once (kBodySent); otherwise f's stage says how
  // the body goes on (kHeld, kCopy).
  void headerWritten(lib::http::ResponseWriter& w, lib::http::Response& res, Finish& f) const;
  void closeUpstreamBody(lib::http::Response& res, Finish& f) const;
  void endFinal(lib::http::ResponseWriter& w, lib::http::Response& res, Replacer& repl,
                lib::async::Clock::time_point start, const Finish& f) const;
  // Sends the response when nothing has to wait for it; otherwise nullopt,
  // with f telling finalizeResponse where to go on.
  std::optional<lib::Error> finalizeNow(lib::http::ResponseWriter& w, lib::http::Request& req,
                                        lib::http::Response& res, Replacer& repl,
                                        lib::async::Clock::time_point start, Finish& f);
  // The response to the client, however it goes (finalizeNow, then
  // finalizeResponse when something has to wait).
  lib::async::Task<lib::Error> sendResponse(lib::http::ResponseWriter& w, lib::http::Request& req,
                                            lib::http::Response& res, Replacer& repl,
                                            lib::async::Clock::time_point start, const lib::log::Logger& rtLogger);
  // rtLogger: the round trip's logger (the upstream and its duration).
  lib::async::Task<lib::Error> finalizeResponse(lib::http::ResponseWriter& w, lib::http::Request& req,
                                                lib::http::Response& res, Replacer& repl,
                                                lib::async::Clock::time_point start,
                                                const lib::log::Logger& rtLogger, Finish& f);
  // One round trip and its answer, kept in the attempts' frame: the
  // upstream's counts (taken back on every way out), the relay of
  // informational answers, and how far the response's handling went.
  struct Exchange {
    Exchange(Handler& h, lib::http::ResponseWriter& w, lib::http::Request& req, lib::http::Request& clientReq,
             const DialInfo& di);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // (Ends after the relay: it gives the request its client's context back.)
    struct Count {
      Upstream& u;
      lib::StripedCounter* inFlight;
      const std::string& addr;
      lib::http::Request& req;
      const lib::async::Ctx& ctx;
      ~Count();
    } count;
    informationalRelay relay;
    lib::http::ResponseWriter& w;
    lib::http::Request& req;  // the upstream's
    lib::http::Request& clientReq;
    lib::async::Clock::time_point start;
    lib::http::ResponsePtr resp;
    std::optional<lib::log::Logger> ownRtLogger;
    const lib::log::Logger* rtLogger;  // the round trip's (upstream, duration) or the handler's
    // kBuffer: the body is to be buffered; kHandle: handle_response is to
    // run; kSend: the answer goes to the client (see finish).
    enum class Stage { kBuffer, kHandle, kSend };
    Stage stage = Stage::kSend;
    Finish finish;
  };
  // The round trip's result taken in: the answer when it is all done
  // without waiting (or failed), else nullopt and respond goes on.
  std::optional<lib::Error> received(Exchange& ex, lib::Result<lib::http::ResponsePtr> res, Replacer& repl);
  // From a buffered body on: placeholders, retry_match, and the answer.
  std::optional<lib::Error> buffered(Exchange& ex, Replacer& repl);
  std::optional<lib::Error> sendNow(Exchange& ex, Replacer& repl);
  // What received left to do, from ex.stage on.
  lib::async::Task<lib::Error> respond(Exchange& ex, Replacer& repl, fernihttp::Handler& next);
  // Hands a 101 answer over: the client's connection (or extended CONNECT
  // stream) and the upstream's are joined until either side ends; returns
  // once both copiers have ended.
  lib::async::Task<void> handleUpgradeResponse(const lib::log::Logger& rtLogger, lib::http::ResponseWriter& w,
                                               lib::http::Request& req, lib::http::Response& res);
  // Whether another attempt may follow (waits try_interval first).
  // A body that an attempt consumed is never sent again.
  lib::async::Task<bool> tryAgain(lib::async::Clock::time_point start, int retries, const lib::Error& proxyErr,
                                  lib::http::Request& req, const bodyNopCloserIfNotRead* body);
  lib::Error statusError(const lib::Error& err) const;
  std::optional<std::string> proxyStatus(const lib::http::Header* hdr, std::string_view errorName) const;
  lib::Error refuseIncremental(lib::http::ResponseWriter& w, const lib::http::Header* hdr) const;
  void countFailure(Upstream& u);
  int64_t flushInterval(const lib::http::Response& res, bool incremental) const;

  RoundTripper* Transport = nullptr;
  std::shared_ptr<Module> transportModule;
  CircuitBreaker* CB = nullptr;
  std::shared_ptr<Module> cbModule;
  UpstreamSource* DynamicUpstreams = nullptr;
  std::shared_ptr<Module> dynamicModule;
  std::optional<headers::HeaderOps> transportHeaderOps;
  bool requestBuffersFromTransport = false;
  std::vector<lib::net::IPPrefix> trustedProxies;
  lib::log::Logger logger;
  Context ctx;
  bool provisioned_ = false;
  // The configured upstreams, as the selection policies take them.
  UpstreamPool staticCandidates_;
  // The upgraded connections, closed (or scheduled to close) by Cleanup.
  std::shared_ptr<connectionRegistry> connections;
  // The pieces of the retry_match list that look at the response.
  std::vector<size_t> responseRetrySets;
  // Only while the directive is read.
  ResponseHandlerLines responseLines;
  // Last: stops the health gauge's updater before the rest goes away.
  activeHealthCheckerHandle healthChecker_;
  upstreamsHealthyUpdaterHandle healthMetrics_;
};
FERNI_JSON_FIELDS(Handler, (TransportRaw, "transport", omitempty, module("http.reverse_proxy.transport", "protocol")),
                  (CBRaw, "circuit_breaker", omitempty, module("http.reverse_proxy.circuit_breakers", "type")),
                  (LB, "load_balancing", omitempty), (Health, "health_checks", omitempty),
                  (Upstreams, "upstreams", omitempty),
                  (DynamicUpstreamsRaw, "dynamic_upstreams", omitempty,
                   module("http.reverse_proxy.upstreams", "source")),
                  (FlushInterval, "flush_interval", omitempty), (TrustedProxies, "trusted_proxies", omitempty),
                  (Headers, "headers", omitempty), (RequestBuffers, "request_buffers", omitempty),
                  (ResponseBuffers, "response_buffers", omitempty),
                  (ProxyStatusName, "proxy_status_name", omitempty), (StreamTimeout, "stream_timeout", omitempty),
                  (StreamBufferSize, "stream_buffer_size", omitempty),
                  (StreamCloseDelay, "stream_close_delay", omitempty), (Rewrite, "rewrite", omitempty),
                  (HandleResponses, "handle_response", omitempty), (VerboseLogs, "verbose_logs", omitempty));

// Whether a retry_match set looks at the upstream's response (an
// expression reading the response placeholders), so that responses are
// tested against it.
bool matcherSetReferencesResponse(const MatcherSet& set);

// ---- errors the loop tells apart ----

// The transport could not connect: the request never left.
struct DialErrorPayload final : lib::ErrorPayload {};
lib::Error NewDialError(lib::Error cause);
bool IsDialError(const lib::Error& err);

// A response matched retry_match.
struct RetryableResponsePayload final : lib::ErrorPayload {
  int status = 0;
};
// A handle_response route failed after the upstream answered.
struct RoundtripSucceededPayload final : lib::ErrorPayload {};

// "no upstreams available"
const lib::Error& ErrNoUpstreams();
// "refusing to forward the message incrementally"
const lib::Error& ErrIncrementalRefused();

// The RFC 9209 error type that tells why proxying failed; empty when the
// answer needs none (the client went away, or the upstream's own status).
std::string_view proxyErrorType(const lib::Error& err, int status);

// ---- header helpers ----

// The fields that never pass a proxy.
std::span<const std::string_view> hopHeaders();
void removeConnectionHeaders(lib::http::Header& h);
void stripHopByHopHeaders(lib::http::Header& h);
std::string upgradeType(const lib::http::Header& h);
bool isWebsocket(const lib::http::Request& r);
void copyHeader(lib::http::Header& dst, const lib::http::Header& src);
// The same, taking src's fields instead of copying them; src is left empty.
void moveHeader(lib::http::Header& dst, lib::http::Header&& src);
// Appends a Via field's value for this hop: "MAJOR.MINOR Ferni".
void appendVia(std::string& out, int major, int minor);
// Whether the header carries "Incremental: ?1".
bool isIncremental(const lib::http::Header& h);
// Whether a request of this length and method may carry a body.
bool mayCarryBody(const lib::http::Request& r);

// Reads up to limit bytes ahead (limit < 0: everything). The result's
// second member is the count buffered; whole tells whether the body ended
// within the buffer.
struct Buffered {
  lib::http::BodyPtr body;
  int64_t n = 0;
  bool whole = false;
  std::shared_ptr<std::string> buf;
};
lib::async::Task<Buffered> bufferedBody(lib::http::BodyPtr body, int64_t limit);

// An HTTP/2 or HTTP/3 extended CONNECT request for a WebSocket.
bool isExtendedConnectWebsocket(const lib::http::Request& r);
// Turns such a request into an HTTP/1.1 WebSocket upgrade; its body waits
// in a request variable for the upgrade handling.
lib::Error rewriteExtendedConnect(lib::http::Request& r);

// The write failure marker of copyResponse.
const lib::Error& ErrWriting();
// A failed write to the client, carrying that marker.
lib::Error writingFailed(const lib::Error& cause);
// Whether a copy failed writing to a client that cancelled its HTTP/3
// request (H3_REQUEST_CANCELLED): a normal end, not worth a warning.
bool isClientCanceledH3(const lib::Error& err);

// The Proxy-Status list: members kept from existing values (tokens or
// strings with parameters), then name; error=errorName.
std::optional<std::string> buildProxyStatus(std::span<const std::string_view> existing, std::string_view name,
                                            std::string_view errorName);

}  // namespace ferni::fernihttp::reverseproxy
