// Serving one request: the attempts, the retry rule, the round trip and
// the response sent back.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/async/event.h"
#include "lib/async/runtime.h"
#include "lib/async/timer.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/reverseproxy/body.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/proxy_placeholders.h"
#include "modules/fernihttp/reverseproxy/response_handling.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/reverseproxy/spare_request.h"
#include "modules/fernihttp/reverseproxy/streaming.h"

namespace ferni::fernihttp::reverseproxy {

using namespace std::string_view_literals;
namespace {

// Carries one client request through its upstream attempts and sends the answer back. ServeHTTP
// guards the body, then serveProxied prepares one upstream request and loops: startAttempt picks
// an upstream, an Exchange spans the round trip, received and respond judge and send the answer,
// and endAttempt and tryAgain decide about another try. Several steps have a plain function that
// finishes at once or returns nullopt, after which a coroutine resumes from the stage kept in
// Exchange or Finish. Payloads attached to errors tell whether a retry is allowed and which status
// the client gets.
lib::Duration toDuration(std::chrono::nanoseconds d) { return lib::Duration(d.count()); }

// Forgets one counted failure after a while, or at once when the
// handler's configuration goes away first: a forgetter never outlives it.
lib::async::Task<void> forgetFailure(std::shared_ptr<Host> host, lib::async::Ctx handlerCtx,
                                     std::chrono::nanoseconds after, lib::log::Logger passive, std::string dial) {
  // A destructor gives the failure back, so this happens on each way out, even if the suspended
  // coroutine is destroyed. The references point at parameters, which live in the coroutine's
  // frame longer than this local does.
  struct forget {
    Host& h;
    const lib::log::Logger& logger;
    const std::string& dial;
    ~forget() {
      if (lib::Error err = h.countFail(-1)) {
        logger.Error("could not forget failure", lib::log::String("host", dial), lib::log::Err(err));
      }
    }
  } onExit{*host, passive, dial};
  (void)co_await lib::async::Sleep(handlerCtx, after);
}

// ---- Proxy-Status members ----

bool isTChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A structured-field token starts with a letter or '*' and may then hold ':' and '/' too. "edge/1"
// passes and "1edge" does not; buildProxyStatus then writes the name as a quoted string.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '*')) return false;
  for (char c : s.substr(1)) {
    if (!isTChar(c) && c != ':' && c != '/') return false;
  }
  return true;
}

// Reads one bare item at s[i]; kinds: 't' token, 's' string, 'o' other.
bool readBareItem(std::string_view s, size_t& i, char& kind) {
  // On success i stands just behind the item; on failure it may stand anywhere, so the caller has
  // to give up on the whole text.
  if (i >= s.size()) return false;
  const char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      // A backslash may stand before a quote or another backslash and nothing else; anything
      // different makes the string invalid.
      if (s[i] == '\\') {
        if (++i >= s.size() || (s[i] != '"' && s[i] != '\\')) return false;
      } else if (s[i] == '"') {
        ++i;
        kind = 's';
        return true;
      } else if (s[i] < 0x20 || s[i] > 0x7e) {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*') {
    for (++i; i < s.size() && (isTChar(s[i]) || s[i] == ':' || s[i] == '/'); ++i) {
    }
    kind = 't';
    return true;
  }
  // A boolean, exactly "?0" or "?1".
  if (c == '?') {
    if (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1')) return false;
    i += 2;
    kind = 'o';
    return true;
  }
  if (c == ':') {
    // A byte sequence between two colons. Its content is skipped unchecked, since the member is
    // passed on as text and not decoded.
    const size_t end = s.find(':', i + 1);
    if (end == std::string_view::npos) return false;
    i = end + 1;
    kind = 'o';
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t j = i + (c == '-' ? 1 : 0);
    const size_t digits = j;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    // A minus sign with nothing numeric behind it is no number.
    if (j == digits) return false;
    i = j;
    kind = 'o';
    return true;
  }
  return false;
}

// Splits a list into its members' texts; nullopt when it does not parse or
// a member is not a token or string item.
std::optional<std::vector<std::string>> parseProxyStatusList(std::string_view s) {
  // Each member is kept as written, parameters included. For example, a;error=x, "b c";n=1 yields
  // the two texts a;error=x and "b c";n=1. Empty input gives an empty list, not nullopt.
  std::vector<std::string> members;
  size_t i = 0;
  auto skipOWS = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipOWS();
  while (i < s.size()) {
    const size_t start = i;
    char kind = 0;
    // Numbers, booleans and byte sequences are valid items but cannot name a proxy, so they fail
    // the list.
    if (!readBareItem(s, i, kind) || kind == 'o') return std::nullopt;
    while (i < s.size() && s[i] == ';') {
      ++i;
      while (i < s.size() && s[i] == ' ') ++i;
      const size_t k = i;
      if (i >= s.size() || !((s[i] >= 'a' && s[i] <= 'z') || s[i] == '*')) return std::nullopt;
      while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') ||
                              std::string_view("_-.*").find(s[i]) != std::string_view::npos)) {
        ++i;
      }
      if (i == k) return std::nullopt;
      // The value is optional: a key standing alone is a valid parameter. Values may be of any
      // kind, unlike the member itself.
      if (i < s.size() && s[i] == '=') {
        ++i;
        char pk = 0;
        if (!readBareItem(s, i, pk)) return std::nullopt;
      }
    }
    members.emplace_back(s.substr(start, i - start));
    skipOWS();
    if (i >= s.size()) break;
    if (s[i] != ',') return std::nullopt;
    ++i;
    skipOWS();
    // A comma must be followed by another member, so "a," fails.
    if (i >= s.size()) return std::nullopt;
  }
  return members;
}

}  // namespace

// The order of the tests matters, as one error can fit several. A dial that timed out also has
// status 504, and because the dial tests come first it is reported as connection_timeout and not
// as http_response_timeout. An empty result means that no Proxy-Status is written.
std::string_view proxyErrorType(const lib::Error& err, int status) {
  // The client left, so there is nobody to tell and no upstream fault to name.
  if (status == 499) return "";
  if (lib::Is(err, ErrNoUpstreams())) return "destination_unavailable";
  const std::string& msg = err.message();
  if (IsDialError(err)) {
    // The error carries no finer kind than its payload, so its text decides; changing the wording
    // of dial errors changes the type reported here.
    if (msg.find("refused") != std::string::npos) return "connection_refused";
    if (lib::Is(err, lib::ErrDeadlineExceeded())) return "connection_timeout";
    if (msg.find("lookup") != std::string::npos) return "dns_error";
    return "destination_unavailable";
  }
  if (status == 504) return "http_response_timeout";
  // The upstream did answer, and its status is passed on, so there is no proxy error to report.
  if (lib::As<RetryableResponsePayload>(err) != nullptr) return "";
  if (msg.find("reset") != std::string::npos || msg.find("EOF") != std::string::npos ||
      msg.find("closed") != std::string::npos) {
    return "connection_terminated";
  }
  return "http_protocol_error";
}

// The message is copied before the cause is moved into the new error. The cause stays wrapped,
// which lets proxyErrorType still find a deadline inside a dial error.
lib::Error NewDialError(lib::Error cause) {
  std::string msg = cause.message();
  return lib::Error::WithPayload(std::move(msg), DialErrorPayload{}, std::move(cause));
}

// Asks for the payload and not the text. tryAgain treats such an error as safe to retry for any
// method, as no connection was made to send the request over.
bool IsDialError(const lib::Error& err) { return lib::As<DialErrorPayload>(err) != nullptr; }

std::optional<std::string> buildProxyStatus(std::span<const std::string_view> existing, std::string_view name,
                                            std::string_view errorName) {
  std::vector<std::string> members;
  if (!existing.empty()) {
    // Several fields of one name make up one list, hence the join. If any part fails to parse, all
    // existing members are dropped and the list starts with our own.
    std::optional<std::vector<std::string>> parsed = parseProxyStatusList(lib::Join(existing, ","));
    if (parsed) members = std::move(*parsed);
  }
  std::string item;
  if (validToken(name)) {
    item = std::string(name);
  } else {
    // A name that is no token becomes a quoted string: my proxy is written as "my proxy".
    // Characters outside printable ASCII cannot be expressed there, so the whole value is given
    // up.
    item = "\"";
    for (char c : name) {
      if (c < 0x20 || c > 0x7e) return std::nullopt;
      if (c == '"' || c == '\\') item += '\\';
      item += c;
    }
    item += "\"";
  }
  if (!validToken(errorName)) return std::nullopt;
  item += ";error=";
  item += errorName;
  // Added last, behind the members of the proxies nearer to the origin.
  members.push_back(std::move(item));
  return lib::Join(members, ", ");
}

std::optional<std::string> Handler::proxyStatus(const lib::http::Header* hdr, std::string_view errorName) const {
  // Without a configured name the feature is off, and callers leave the header untouched.
  if (ProxyStatusName.empty()) return std::nullopt;
  std::vector<std::string_view> existing;
  if (hdr) existing = hdr->Values("Proxy-Status");
  return buildProxyStatus(existing, ProxyStatusName, errorName);
}

lib::Error Handler::refuseIncremental(lib::http::ResponseWriter& w, const lib::http::Header* hdr) const {
  // Set may replace what is there: the members already found in hdr are part of the new value.
  if (std::optional<std::string> v = proxyStatus(hdr, "incremental_refused")) w.Header().Set("Proxy-Status", *v);
  return fernihttp::Error(501, ErrIncrementalRefused());
}

lib::Error Handler::statusError(const lib::Error& err) const {
  // A response rejected for a retry keeps its own status. If an upstream's 503 matched and the
  // attempts ran out, the client gets 503 and not 502.
  if (const auto* r = lib::As<RetryableResponsePayload>(err)) return fernihttp::Error(r->status, err);
  int status = 502;
  if (lib::Is(err, lib::ErrDeadlineExceeded())) status = 504;
  // Tested after the deadline, so a cancellation wins when both are found. The text comparison
  // catches cancellations that do not wrap ErrCanceled.
  if (lib::Is(err, lib::ErrCanceled()) || err.message().find("operation was canceled") != std::string::npos) {
    status = 499;
  }
  lib::Error cause = err;
  // The wrapper only records that the upstream had answered; the status is given to the error
  // inside.
  if (lib::As<RoundtripSucceededPayload>(err) != nullptr) cause = err.Unwrap();
  return fernihttp::Error(status, cause);
}

void Handler::countFailure(Upstream& u) {
  if (!Health || !Health->Passive || !u.host) return;
  const lib::Duration d = Health->Passive->FailDuration;
  // A duration of zero leaves passive failure counting off, since a failure would be forgotten as
  // soon as it was counted.
  if (d.Nanoseconds() <= 0) return;
  // The failure is forgotten by a task on this loop; off the runtime's
  // loops there is nobody to forget it, so it is not counted.
  lib::async::Loop* loop = lib::async::Loop::Current();
  if (loop == nullptr) return;
  const lib::log::Logger passive = logger.Named("health_checker.passive");
  // Counted before the forgetter is started, so the matching -1 cannot come first.
  if (lib::Error err = u.host->countFail(1)) {
    passive.Error("could not count failure", lib::log::String("host", u.Dial), lib::log::Err(err));
    return;
  }
  // When the loop takes no more tasks nobody would undo the count, and the host would keep the
  // failure; it is taken back at once.
  if (!loop->Spawn(forgetFailure(u.host, ctx.ctx(), std::chrono::nanoseconds(d.Nanoseconds()), passive, u.Dial))) {
    u.host->countFail(-1);
  }
}

// Gives the answer after the pause between attempts, if one is configured. The limits and the body
// are looked at first, as they hold for every kind of error; whether the error allows a repeat
// comes after.
lib::async::Task<bool> Handler::tryAgain(lib::async::Clock::time_point start, int retries,
                                         const lib::Error& proxyErr, lib::http::Request& req,
                                         const bodyNopCloserIfNotRead* body) {
  const int64_t tryDuration = LB->TryDuration.Nanoseconds();
  // Neither limit is set, which means that retrying is off and not that it is endless.
  if (tryDuration == 0 && LB->Retries == 0) co_return false;
  // Looked at between attempts only: one already running is not cut short by it.
  if (tryDuration > 0 && lib::async::Clock::now() - start >= std::chrono::nanoseconds(tryDuration)) co_return false;
  // retries counts the repeats already made. With Retries at 2, the values 0 and 1 go on and 2
  // stops, which makes three attempts at most.
  if (LB->Retries > 0 && retries >= LB->Retries) co_return false;
  // A body some attempt read from cannot be sent whole again.
  if (body != nullptr && body->consumed()) co_return false;

  // In these cases no upstream accepted the request, or its answer was rejected on purpose, so a
  // repeat is fine for any method. With other errors the upstream may have acted on the request
  // already.
  const bool safe = IsDialError(proxyErr) || lib::As<RetryableResponsePayload>(proxyErr) != nullptr ||
                    lib::Is(proxyErr, ErrNoUpstreams());
  if (!safe) {
    // Without match sets a GET alone goes further, as repeating it should change nothing upstream.
    if (LB->RetryMatch.empty() && req.method != "GET") co_return false;
    Replacer* repl = GetReplacer(req);
    ProxyPlaceholders* values = repl ? &ProxyPlaceholders::Of(*repl) : nullptr;
    // Lets matchers see that they are judging a failed transport and not a response. It is reset
    // before the result is looked at, so that no way out leaves it set.
    if (values) values->is_transport_error = true;
    lib::Result<bool> match = LB->RetryMatch.AnyMatchWithError(req);
    if (values) values->is_transport_error = false;
    if (!match) {
      logger.Error("error matching request for retry", lib::log::Err(match.error()));
      co_return false;
    }
    if (!*match) co_return false;
  }
  const int64_t interval = LB->TryInterval.Nanoseconds();
  if (interval == 0) co_return true;
  // Sleep fails when the handler's context ends during the pause, and the attempts then stop.
  lib::Error err = co_await lib::async::Sleep(ctx.ctx(), std::chrono::nanoseconds(interval));
  co_return !err;
}

// Not a coroutine itself: a request without a body goes straight on.
lib::async::Task<lib::Error> Handler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                fernihttp::Handler& next) {
  if (!r.body || r.body == lib::http::NoBody()) return serveProxied(w, r, next);
  return serveGuarded(w, r, next);
}

lib::async::Task<lib::Error> Handler::serveGuarded(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                   fernihttp::Handler& next) {
  // The guard stands in for the client's body during the attempts, because a transport task may
  // still be reading it after the handler is done.
  auto guard = std::make_shared<clientBodyGuard>(r.body);
  r.body = guard;
  lib::Error err;
  std::exception_ptr thrown;
  try {
    err = co_await serveProxied(w, r, next);
  } catch (...) {
    // co_await is not allowed inside a catch block, so the exception is kept and thrown again
    // after the release below.
    thrown = std::current_exception();
  }
  // Waits for a read in flight and cuts off later ones. Putting the inner body back first would
  // let a transport read race with whoever uses it next.
  co_await guard->release();
  r.body = guard->inner();
  if (thrown) std::rethrow_exception(thrown);
  co_return err;
}

// Not a coroutine itself: no frame of its own when the request has a replacer.
lib::async::Task<lib::Error> Handler::serveProxied(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                   fernihttp::Handler& next) {
  if (Replacer* repl = GetReplacer(r)) return serveProxied(w, r, next, *repl);
  return serveWithOwnReplacer(w, r, next);
}

lib::async::Task<lib::Error> Handler::serveWithOwnReplacer(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                           fernihttp::Handler& next) {
  // Lives in this frame and is passed on by reference. The co_await keeps the frame until the
  // inner task has ended; returning that task directly would leave it with a dangling reference.
  Replacer local;
  co_return co_await serveProxied(w, r, next, local);
}

// (What cannot suspend stays out of the attempts' coroutine: its frame is
// allocated per request and is kept small.)
lib::async::Task<void> Handler::readAhead(lib::http::Request& upstreamReq, std::shared_ptr<const std::string>& whole) {
  Buffered b = co_await bufferedBody(upstreamReq.body, RequestBuffers);
  upstreamReq.body = b.body;
  if (b.whole) {
    // The length is known only when the end was reached; a body that goes on past the buffer keeps
    // the length it came with.
    upstreamReq.content_length = b.n;
    upstreamReq.header.Set("Content-Length", std::to_string(b.n));
    // The bytes are shared, not used up: each attempt builds a new reader over them, which makes
    // such a body repeatable.
    whole = b.buf;
  }
}

lib::Error Handler::attemptsFailed(lib::http::ResponseWriter& w, const lib::Error& proxyErr) const {
  lib::Error result = statusError(proxyErr);
  if (!ProxyStatusName.empty()) {
    const HandlerError* he = AsHandlerError(result);
    if (std::string_view kind = proxyErrorType(proxyErr, he ? he->status_code : 502); !kind.empty()) {
      // There is no upstream response to continue, so the list begins with this proxy.
      if (std::optional<std::string> v = proxyStatus(nullptr, kind)) w.Header().Set("Proxy-Status", *v);
    }
  }
  return result;
}

lib::Error Handler::prepareUpstream(lib::http::ResponseWriter& w, lib::http::Request& r, Replacer& repl,
                                    lib::http::Request& out) {
  // A WebSocket over an HTTP/2 or HTTP/3 stream goes upstream as an
  // HTTP/1.1 upgrade.
  if (isExtendedConnectWebsocket(r)) {
    // Changes r itself, and has to come before prepareRequest, which derives the upstream request
    // from it.
    if (lib::Error err = rewriteExtendedConnect(r)) return fernihttp::Error(500, err);
  }
  if (lib::Error err = prepareRequest(r, repl, out)) {
    // This one error becomes a 501 with its own Proxy-Status; other failures of the preparation
    // are internal errors.
    if (err.sameAs(ErrIncrementalRefused())) return refuseIncremental(w, nullptr);
    return fernihttp::Error(500, lib::Errorf("preparing request for upstream round-trip: %v", err));
  }
  return {};
}

void Handler::recordAttempts(Replacer& repl, int retries, lib::async::Clock::time_point start) {
  ProxyPlaceholders& values = ProxyPlaceholders::Of(repl);
  values.retries = retries;
  values.duration = lib::async::Clock::now() - start;
}

lib::async::Task<lib::Error> Handler::serveProxied(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                   fernihttp::Handler& next, Replacer& repl) {
  // (The trailer target points into upstreamReq: it does not move.)
  const SpareRequest upstreamHeld;
  lib::http::Request& upstreamReq = *upstreamHeld;
  if (lib::Error err = prepareUpstream(w, r, repl, upstreamReq)) co_return err;

  // Read ahead when configured (the rest follows behind what was read).
  std::shared_ptr<const std::string> wholeBody;
  // An incremental body is meant to pass through as it arrives, so it is not held back here even
  // when buffering is configured.
  if (RequestBuffers != 0 && upstreamReq.body != lib::http::NoBody() && upstreamReq.content_length != 0 &&
      !isIncremental(upstreamReq.header)) {
    co_await readAhead(upstreamReq, wholeBody);
  }
  if (upstreamReq.content_length == 0) upstreamReq.body = lib::http::NoBody();

  // Attempts start from the prepared header only when header operations
  // change it per attempt; otherwise no copy is made.
  const bool perAttemptHeaders = (Headers && Headers->request && !Headers->request->empty()) || transportHeaderOps;
  std::unique_ptr<const requestStart> reqStart;
  // Later attempts start from this copy. Otherwise an operation that adds a field would add it
  // again on each repeat.
  if (perAttemptHeaders) reqStart.reset(new requestStart{upstreamReq.header, upstreamReq.host});
  // Noted before any header operation runs: startAttempt has to know whether an operation made the
  // request incremental only afterwards.
  const bool wasIncremental = isIncremental(upstreamReq.header);

  // Attempts may only resend a body that is held whole or that nobody read.
  // (The prepared body is such a guard already, unless a read ahead came
  // between.)
  std::shared_ptr<bodyNopCloserIfNotRead> guarded;
  // A body held whole needs no guard, as consuming one reader over it takes nothing from the next.
  if (!wholeBody && upstreamReq.body != lib::http::NoBody()) {
    guarded = std::dynamic_pointer_cast<bodyNopCloserIfNotRead>(upstreamReq.body);
    if (!guarded) {
      guarded = std::make_shared<bodyNopCloserIfNotRead>(upstreamReq.body);
      upstreamReq.body = guarded;
    }
  }

  const auto start = lib::async::Clock::now();
  lib::Error proxyErr;
  int retries = 0;
  // The attempts run in this frame: only the round trip has one of its own.
  for (;; ++retries) {
    // The previous attempt's reader may be partly or fully used up, so each attempt gets one that
    // starts at the first byte.
    if (wholeBody) upstreamReq.body = std::make_shared<bodyReadCloser>(wholeBody, nullptr);
    // Owns the dynamic upstreams and any dial info made for this try. The pointers handed to the
    // Exchange are valid until this round of the loop ends.
    Attempt at;
    if (DynamicUpstreams != nullptr) co_await fetchDynamicUpstreams(at, upstreamReq, retries);
    lib::Error err;
    AttemptStep step = startAttempt(at, upstreamReq, w, proxyErr, repl, reqStart.get(), wasIncremental, err);
    if (step == AttemptStep::kProxy) {
      {
        // (The round trip's counts and response end with this block, before
        // any wait for the next attempt.)
        Exchange ex(*this, w, upstreamReq, r, *at.di);
        lib::Result<lib::http::ResponsePtr> res = co_await Transport->RoundTrip(upstreamReq);
        // A value means that the outcome is known, be it an error or an answer fully sent. nullopt
        // means that respond has to take over at ex.stage.
        if (std::optional<lib::Error> done = received(ex, std::move(res), repl)) {
          err = std::move(*done);
        } else {
          err = co_await respond(ex, repl, next);
        }
      }
      step = endAttempt(err, r, *at.upstream);
      if (step == AttemptStep::kClientGone) {
        // The status is written although the client left, and the error is cleared, so the request
        // ends without a failure or another attempt.
        co_await w.WriteHeader(499);
        err = lib::Error{};
        step = AttemptStep::kStop;
      }
    }
    proxyErr = std::move(err);
    // kStop stands for success as well as for an error that must not be repeated; proxyErr tells
    // the two apart after the loop.
    if (step == AttemptStep::kStop) break;
    if (!(co_await tryAgain(start, retries, proxyErr, upstreamReq, guarded.get()))) break;
    if (VerboseLogs) logRetry(proxyErr);
  }
  // Both breaks skip the increment, so retries is the number of attempts minus one: 0 when the
  // first one settled it.
  recordAttempts(repl, retries, start);
  if (!proxyErr) co_return lib::Error{};
  co_return attemptsFailed(w, proxyErr);
}

void Handler::logRetry(const lib::Error& proxyErr) const {
  if (proxyErr) {
    logger.Debug("retrying", lib::log::Err(proxyErr), lib::log::Duration("after", LB->TryInterval));
  } else {
    logger.Debug("retrying", lib::log::Duration("after", LB->TryInterval));
  }
}

lib::async::Task<void> Handler::fetchDynamicUpstreams(Attempt& at, lib::http::Request& upstreamReq, int retries) {
  // A repeat asks the source again: a cached list could name the very upstream that has just
  // failed.
  if (retries > 0) {
    if (auto* caching = dynamic_cast<CachingUpstreamSource*>(DynamicUpstreams)) {
      if (lib::Error err = caching->ResetCache(upstreamReq)) {
        logger.Error("failed clearing dynamic upstream source's cache", lib::log::Err(err));
      }
    }
  }
  lib::Result<std::vector<std::shared_ptr<Upstream>>> got = co_await DynamicUpstreams->GetUpstreams(upstreamReq);
  if (!got) {
    logger.Error("failed getting dynamic upstreams; falling back to static upstreams", lib::log::Err(got.error()));
    // at.candidates stays null, which makes startAttempt use the static upstreams.
    co_return;
  }
  at.dynamicUpstreams = std::move(*got);
  for (const std::shared_ptr<Upstream>& u : at.dynamicUpstreams) {
    // Done before the pointer is offered for selection, as the steps after it read the upstream's
    // host and fixedDial.
    provisionUpstream(*u, true);
    at.dynamicCandidates.push_back(u.get());
  }
  at.candidates = &at.dynamicCandidates;
  logger.Debug("provisioned dynamic upstreams",
               lib::log::Int("count", static_cast<int64_t>(at.dynamicCandidates.size())));
}

// Readies upstreamReq for one upstream. kProxy means that at.upstream and at.di are set and the
// round trip may run; kRetry and kStop leave the reason in err.
Handler::AttemptStep Handler::startAttempt(Attempt& at, lib::http::Request& upstreamReq, lib::http::ResponseWriter& w,
                                           const lib::Error& prevErr, Replacer& repl, const requestStart* reqStart,
                                           bool wasIncremental, lib::Error& err) {
  // The configured upstreams, unless a dynamic source named others.
  const UpstreamPool& candidates = at.candidates != nullptr ? *at.candidates : staticCandidates_;
  Upstream* upstream = LB->SelectionPolicy->Select(candidates, upstreamReq, w);
  if (upstream == nullptr) {
    // An error from an earlier attempt says more than "no upstreams", so it is kept and decides
    // the status. 503 is left for the case where none was available from the start.
    err = prevErr ? prevErr : fernihttp::Error(503, ErrNoUpstreams());
    return AttemptStep::kRetry;
  }
  at.upstream = upstream;

  // An address without placeholders was parsed when the upstream was
  // provisioned; only the others are made per request.
  at.di = upstream->fixedDial ? &*upstream->fixedDial : nullptr;
  if (at.di == nullptr) {
    lib::Result<DialInfo> made = upstream->fillDialInfo(repl);
    if (!made) {
      err = lib::Errorf("making dial info: %v", made.error());
      // No retry: the address was made from this request's placeholders and could not be turned
      // into dial info.
      return AttemptStep::kStop;
    }
    // Stored in the Attempt, so the pointer outlives this function and lasts through the round
    // trip.
    at.di = &at.madeDial.emplace(std::move(*made));
  }
  logger.Debug("selected upstream", lib::log::String("dial", at.di->Address),
               lib::log::Int("total_upstreams", static_cast<int64_t>(candidates.size())));

  // Set before the header operations below, so that values they take from placeholders belong to
  // this upstream and not to the previous one.
  ProxyPlaceholders::Of(repl).SetUpstream(*at.di, upstream->NumRequests(), upstream->MaxRequests,
                                          upstream->host ? upstream->host->Fails() : int64_t{0});

  const bool hasReqOps = Headers && Headers->request && !Headers->request->empty();
  if (reqStart != nullptr) {
    // Back to the prepared state, then the transport's operations, then the configured ones, which
    // therefore see and may override the transport's.
    upstreamReq.header = reqStart->header;
    upstreamReq.host = reqStart->host;
    if (transportHeaderOps) transportHeaderOps->ApplyToRequest(upstreamReq);
    if (hasReqOps) Headers->request->ApplyToRequest(upstreamReq);
  }

  // Catches a request that became incremental through a header operation, too late for the test in
  // prepareRequest. It cannot be honoured if the body is buffered, or if the transport demands a
  // length and none is known.
  if (!wasIncremental && mayCarryBody(upstreamReq) && isIncremental(upstreamReq.header)) {
    const auto* cl = dynamic_cast<const ContentLengthRequiredTransport*>(transportModule.get());
    if (RequestBuffers != 0 || (upstreamReq.content_length < 0 && cl != nullptr && cl->RequiresContentLength())) {
      err = refuseIncremental(w, nullptr);
      return AttemptStep::kStop;
    }
  }
  if (isIncremental(upstreamReq.header) && !mayCarryBody(upstreamReq)) {
    upstreamReq.content_length = 0;
    upstreamReq.body = lib::http::NoBody();
  }
  // Comes last because the header operations above may add or change the upgrade fields.
  if (!upgradeType(upstreamReq.header).empty()) normalizeWebsocketHeaders(upstreamReq.header);
  return AttemptStep::kProxy;
}

// Sorts the outcome of a round trip. A vanished client is looked for first, so that its
// cancellation is not counted against the upstream.
Handler::AttemptStep Handler::endAttempt(lib::Error& err, const lib::http::Request& clientReq, Upstream& upstream) {
  if (!err) return AttemptStep::kStop;
  // Both conditions are needed: the client may leave while the attempt fails for a reason of its
  // own, and that failure still counts.
  if (clientReq.Context().Done() && lib::Is(err, clientReq.Context().Err())) return AttemptStep::kClientGone;
  // The upstream had answered properly and the trouble came later, so there is neither a retry nor
  // a counted failure.
  if (lib::As<RoundtripSucceededPayload>(err) != nullptr) {
    err = err.Unwrap();
    return AttemptStep::kStop;
  }
  // A response rejected by a retry match is no failure in itself; received has already weighed its
  // status and latency.
  if (lib::As<RetryableResponsePayload>(err) == nullptr) countFailure(upstream);
  return AttemptStep::kRetry;
}

// Opens the span of one round trip: it raises the counters, addresses the request and attaches the
// relay. The Count member remembers what was raised and the request's proper context, and undoes
// it all when the Exchange ends.
Handler::Exchange::Exchange(Handler& h, lib::http::ResponseWriter& w, lib::http::Request& req,
                            lib::http::Request& clientReq, const DialInfo& di)
    : count{const_cast<Upstream&>(*di.upstream), nullptr, di.Address, req, clientReq.Context()},
      relay(w),
      w(w),
      req(req),
      clientReq(clientReq),
      rtLogger(&h.logger) {
  Upstream& upstream = count.u;
  if (upstream.host) upstream.host->countRequest(1);
  // An upstream with a fixed address counts its own requests in flight.
  count.inFlight =
      upstream.fixedInFlight && upstream.fixedDial->Address == di.Address ? upstream.fixedInFlight.get() : nullptr;
  // The upstream's own counter is used where it has one, otherwise the one kept per address. Which
  // of them was raised is remembered, because the same one has to be lowered.
  if (count.inFlight) {
    count.inFlight->Add(1);
  } else {
    incInFlightRequest(di.Address);
  }

  // Point the request at the upstream.
  const bool unixSocket = di.Network.starts_with("unix");
  if (unixSocket) {
    // A socket path cannot serve as the host of a URL, so a fixed name stands in.
    req.url.host = "localhost";
  } else if ((req.url.scheme == "http"sv && di.Port == "80"sv) || (req.url.scheme == "https"sv && di.Port == "443"sv)) {
    req.url.host = di.Host;
  } else {
    req.url.host = di.Address;
  }
  // Informational responses reach the client while the round trip runs.
  req.SetContext(relay.attach(clientReq.Context(), &di));
  // Taken last, so that the latency measured in received does not include the setup.
  start = lib::async::Clock::now();
}

// Runs however the attempt ends, also by an exception, and mirrors the constructor step by step. A
// counter left raised would make the upstream look busy for good.
Handler::Exchange::Count::~Count() {
  if (u.host) u.host->countRequest(-1);
  if (inFlight) {
    inFlight->Add(-1);
  } else {
    decInFlightRequest(addr);
  }
  // The context set for the round trip belongs to the relay, which ends with the Exchange; the
  // request outlives both and goes into the next attempt.
  req.SetContext(ctx);
}

std::optional<lib::Error> Handler::received(Exchange& ex, lib::Result<lib::http::ResponsePtr> res, Replacer& repl) {
  const auto elapsed = lib::async::Clock::now() - ex.start;
  // Ends the relaying of informational responses before anything of the final answer is written to
  // the same client.
  ex.relay.finish();
  // The scheme was filled for this upstream; the next attempt picks anew.
  ex.req.url.scheme.clear();
  Upstream& upstream = ex.count.u;
  if (!res) {
    logger.Debug("upstream roundtrip", lib::log::String("upstream", upstream.Dial), lib::log::Err(res.error()));
    // Passed on with its payload untouched, since endAttempt and tryAgain judge by it.
    return res.error();
  }
  ex.resp = std::move(*res);
  lib::http::Response& resp = *ex.resp;
  // A logger's fields are encoded when it is made: made only when something
  // may log with them (debug, verbose streaming, an upgrade).
  const bool rtLogs = VerboseLogs || resp.status_code == 101 || logger.Enabled(lib::log::Level::kDebug);
  // (Otherwise the handler's own: a copy would count references that every
  // loop shares.)
  if (rtLogs) {
    // The Exchange owns this logger, so the pointer is still good when respond logs with it later.
    ex.rtLogger = &ex.ownRtLogger.emplace(
        logger.With(lib::log::String("upstream", upstream.Dial), lib::log::Duration("duration", toDuration(elapsed))));
  }
  ex.rtLogger->Debug("upstream roundtrip", lib::log::Int("status", resp.status_code));

  ProxyPlaceholders& values = ProxyPlaceholders::Of(repl);
  values.latency = elapsed;
  if (upstream.cb) upstream.cb->RecordMetric(resp.status_code, elapsed.count());

  if (Health && Health->Passive) {
    for (int s : Health->Passive->UnhealthyStatus) {
      // A configured value below 100 stands for a whole class: 5 matches 500 to 599, while 503
      // matches itself alone.
      if (s == resp.status_code || (s < 100 && resp.status_code >= s * 100 && resp.status_code < s * 100 + 100)) {
        countFailure(upstream);
      }
    }
    const int64_t lat = Health->Passive->UnhealthyLatency.Nanoseconds();
    // Counted in addition to a bad status: a slow 500 can add two failures.
    if (lat > 0 && elapsed.count() >= lat) countFailure(upstream);
  }

  // Reading ahead may wait, so it is left to respond, which calls buffered afterwards. An
  // incremental response is not held back.
  if (ResponseBuffers != 0 && !isIncremental(resp.header)) {
    ex.stage = Exchange::Stage::kBuffer;
    return std::nullopt;
  }
  return buffered(ex, repl);
}

std::optional<lib::Error> Handler::buffered(Exchange& ex, Replacer& repl) {
  lib::http::Response& resp = *ex.resp;
  // Set before the match sets are tried, so that they can look at this response.
  ProxyPlaceholders::Of(repl).SetResponse(resp.status_code, resp.status, resp.header);

  // A response that a response-testing retry_match set accepts is dropped
  // and the request tried again.
  for (size_t i : responseRetrySets) {
    lib::Result<bool> match = LB->RetryMatch.sets[i].MatchWithError(ex.req);
    if (!match) {
      logger.Error("error matching request for retry", lib::log::Err(match.error()));
      // A matcher that fails does not cost the client its answer: the response goes on as if none
      // had matched.
      break;
    }
    if (*match) {
      // The answer is dropped unread, and closing it lets go of what the transport holds for it
      // before the next attempt.
      resp.body->Close();
      RetryableResponsePayload p;
      // Kept for statusError, which uses it if no further attempt follows.
      p.status = resp.status_code;
      return lib::Error::WithPayload(lib::Sprintf("upstream response matched retry_match (status %d)", resp.status_code),
                                     p);
    }
  }

  if (!HandleResponses.empty()) {
    ex.stage = Exchange::Stage::kHandle;
    return std::nullopt;
  }
  return sendNow(ex, repl);
}

std::optional<lib::Error> Handler::sendNow(Exchange& ex, Replacer& repl) {
  // (sendResponse, inline: most answers go out without waiting, and so
  // without a frame of their own.)
  ex.stage = Exchange::Stage::kSend;
  // nullopt here leaves ex.finish at the point reached, and finalizeResponse goes on from there.
  return finalizeNow(ex.w, ex.req, *ex.resp, repl, ex.start, ex.finish);
}

// Continues where received had to stop. The stages run downwards: after buffering, buffered may
// set kHandle, which the next block then picks up, so the order of the blocks matters.
lib::async::Task<lib::Error> Handler::respond(Exchange& ex, Replacer& repl, fernihttp::Handler& next) {
  lib::http::Response& resp = *ex.resp;
  if (ex.stage == Exchange::Stage::kBuffer) {
    Buffered b = co_await bufferedBody(resp.body, ResponseBuffers);
    resp.body = b.body;
    if (std::optional<lib::Error> done = buffered(ex, repl)) co_return std::move(*done);
  }
  if (ex.stage == Exchange::Stage::kHandle) {
    bool handled = false;
    // With handled set, a response route has already answered the client, and sending the
    // upstream's response as well would be a second answer.
    if (lib::Error err = co_await handleResponse(ex.w, ex.clientReq, resp, repl, ex.start, next, handled);
        err || handled) {
      co_return err;
    }
    if (std::optional<lib::Error> done = sendNow(ex, repl)) co_return std::move(*done);
  }
  co_return co_await finalizeResponse(ex.w, ex.req, resp, repl, ex.start, *ex.rtLogger, ex.finish);
}

int64_t Handler::flushInterval(const lib::http::Response& res, bool incremental) const {
  // Every answer but the last is -1: the cheap tests first.
  if (incremental || res.content_length < 0 || isIncremental(res.header)) return -1;
  std::string_view ct = res.header.Get("Content-Type");
  // Parameters are cut off first: "text/event-stream; charset=utf-8" compares as
  // "text/event-stream".
  ct = lib::TrimSpace(ct.substr(0, ct.find(';')));
  // What folds to these 17 ASCII letters takes 17 to 51 bytes (a letter's
  // fold partner is at most 3 bytes long): most types are ruled out by size.
  constexpr std::string_view kEventStream = "text/event-stream";
  if (ct.size() >= kEventStream.size() && ct.size() <= 3 * kEventStream.size() && lib::EqualFold(ct, kEventStream))
    return -1;
  // An interval of 0 is what later allows headerWritten to send a held body in one write.
  return FlushInterval.Nanoseconds();
}

lib::Error Handler::beginFinal(lib::http::ResponseWriter& w, const lib::http::Request& req, lib::http::Response& res,
                               Replacer& repl, Finish& f) {
  // Read before the response operations run, because they may remove the field that says so.
  const bool wasIncremental = isIncremental(res.header);
  // The names are collected now because stripHopByHopHeaders is about to remove the Trailer field;
  // the list is written anew further down.
  for (std::string_view v : res.header.Values("Trailer")) {
    for (std::string_view part : lib::Split(v, ",")) {
      part = lib::TrimSpace(part);
      if (!part.empty()) f.announced.emplace_back(part);
    }
  }
  // Copied and not viewed, as the field it comes from is removed in the next step.
  const std::string upgrade(res.header.Get("Upgrade"));
  stripHopByHopHeaders(res.header);

  if (res.status_code == 101 && !upgrade.empty()) {
    res.header.Set("Upgrade", upgrade);
    res.header.Set("Connection", "Upgrade");
  }
  // A switched protocol skips Via, the header operations and the body handling;
  // handleUpgradeResponse takes over from here.
  if (res.status_code == 101) {
    f.stage = Finish::Stage::kUpgrade;
    return {};
  }

  // Removes the name this server put there, so that it does not stand next to the one the upstream
  // sent.
  w.Header().Del("Server");
  std::string via;
  const bool http = res.proto.size() >= 5 && lib::EqualFoldASCII(std::string_view(res.proto).substr(0, 5), "HTTP/");
  if (!http) {
    // Via leaves out the protocol name just for HTTP. A proto of FOO/1.0 gives "FOO/1.0 Ferni",
    // where HTTP/1.1 gives "1.1 Ferni".
    const size_t slash = res.proto.find('/');
    if (slash != std::string::npos) via = res.proto.substr(0, slash + 1);
  }
  appendVia(via, res.proto_major, res.proto_minor);
  if (http) {
    w.Header().AppendCheckedCanonical("Via", via);  // digits and a constant
  } else {
    w.Header().Add("Via", via);
  }

  if (Headers && Headers->response && Headers->response->ops) {
    // The condition sees the header after hop-by-hop removal but before any operation has changed
    // it.
    if (!Headers->response->require || Headers->response->require->Match(res.status_code, res.header)) {
      Headers->response->ops->ApplyTo(res.header, repl);
    }
  }

  const bool hasBody = res.body != lib::http::NoBody() && res.content_length != 0;
  const bool connect2xx = req.method == "CONNECT"sv && res.status_code >= 200 && res.status_code < 300;
  const int sc = res.status_code;
  // These methods and statuses carry no body to the client, so buffering does not matter to them.
  if (req.method != "HEAD"sv && hasBody && !connect2xx && !(sc >= 100 && sc < 200) && sc != 204 && sc != 205 &&
      sc != 304) {
    if (ResponseBuffers != 0 && (wasIncremental || isIncremental(res.header))) {
      res.body->Close();
      lib::Error refused = refuseIncremental(w, &res.header);
      // Marks that the round trip itself went well: endAttempt unwraps this to the 501 and neither
      // repeats the request nor blames the upstream.
      return lib::Error::WithPayload(refused.message(), RoundtripSucceededPayload{}, refused);
    }
  }

  // Has to come before moveHeader, which empties the header that flushInterval looks into.
  f.interval = flushInterval(res, wasIncremental);
  // The upstream's header is not looked at again: its fields move over.
  moveHeader(w.Header(), std::move(res.header));
  // Must be in place before the head is written, so that the client knows which trailers to
  // expect.
  if (!f.announced.empty()) w.Header().Set("Trailer", lib::Join(f.announced, ", "));
  f.stage = Finish::Stage::kHeader;
  return {};
}

void Handler::abortFinal(lib::http::ResponseWriter& w, lib::http::Response& res) {
  // For a head that could not be written: the body will not be read, and the connection to the
  // client cannot carry another answer.
  res.body->Close();
  lib::http::ResponseController(w).Abort();
}

void Handler::headerWritten(lib::http::ResponseWriter& w, lib::http::Response& res, Finish& f) const {
  if (VerboseLogs) logger.Debug("wrote header");
  // A small answer the client already holds goes out in one write, without
  // the copy loop; flushing or verbose logs take the loop.
  auto* held = f.interval == 0 && !VerboseLogs ? dynamic_cast<lib::http::HeldBody*>(res.body.get()) : nullptr;
  if (held == nullptr) {
    f.stage = Finish::Stage::kCopy;
    return;
  }
  // Kept in Finish, as finalizeResponse may have to write it once more if WriteNow cannot take it.
  f.rest = held->TakeRest();
  f.stage = Finish::Stage::kHeld;
  std::optional<lib::Error> werr = w.WriteNow(f.rest);
  // Nothing was written and the stage stays kHeld, which tells finalizeResponse to wait for the
  // same write.
  if (!werr) return;
  if (*werr) f.copyErr = writingFailed(*werr);
  closeUpstreamBody(res, f);
}

void Handler::closeUpstreamBody(lib::http::Response& res, Finish& f) const {
  lib::Error closeErr = res.body->Close();
  if (VerboseLogs || closeErr) {
    if (closeErr) {
      logger.Debug("closed response body from upstream", lib::log::Err(closeErr));
    } else {
      logger.Debug("closed response body from upstream");
    }
  }
  // Set even after a failed write or close; whether the copy succeeded is told by copyErr alone.
  f.stage = Finish::Stage::kBodySent;
}

void Handler::endFinal(lib::http::ResponseWriter& w, lib::http::Response& res, Replacer& repl,
                       lib::async::Clock::time_point start, const Finish& f) const {
  // Set once the body is through, so it covers the transfer and not just the time to the head.
  ProxyPlaceholders::Of(repl).upstream_duration = lib::async::Clock::now() - start;

  if (res.HasTrailer()) {
    const lib::http::Header& trailer = res.Trailer();
    // Numbers are compared, not names. With one trailer announced and two arrived, both get the
    // prefix that marks fields the head did not name; with equal numbers they go out under their
    // plain names.
    const bool allAnnounced = static_cast<size_t>(trailer.Len()) == f.announced.size();
    for (const lib::http::Header::Field& field : trailer.Fields()) {
      if (allAnnounced) {
        w.Header().Add(field.name, field.value);
      } else {
        w.Header().Add(std::string(lib::http::kTrailerPrefix) + field.name, field.value);
      }
    }
  }
  if (VerboseLogs) logger.Debug("response finalized");
}

// Does as much as possible without waiting. A returned error, empty or not, means that the answer
// is settled; nullopt means that finalizeResponse has to go on from f.stage.
std::optional<lib::Error> Handler::finalizeNow(lib::http::ResponseWriter& w, lib::http::Request& req,
                                               lib::http::Response& res, Replacer& repl,
                                               lib::async::Clock::time_point start, Finish& f) {
  if (lib::Error err = beginFinal(w, req, res, repl, f)) return err;
  if (f.stage == Finish::Stage::kUpgrade) return std::nullopt;
  // Writers that only note the status answer at once.
  std::optional<lib::Error> headErr = w.WriteHeaderNow(res.status_code);
  // The writer would have to wait. The stage is still kHeader, so the coroutine writes the head
  // itself.
  if (!headErr) return std::nullopt;
  if (*headErr) {
    abortFinal(w, res);
    // An empty error, because the answer has been aborted and another attempt could no longer
    // reach the client.
    return lib::Error{};
  }
  headerWritten(w, res, f);
  // A failed copy and trailers both need a flush, which has to be awaited, so they are left to the
  // coroutine.
  if (f.stage != Finish::Stage::kBodySent || f.copyErr || res.HasTrailer()) return std::nullopt;
  endFinal(w, res, repl, start, f);
  return lib::Error{};
}

lib::async::Task<lib::Error> Handler::sendResponse(lib::http::ResponseWriter& w, lib::http::Request& req,
                                                   lib::http::Response& res, Replacer& repl,
                                                   lib::async::Clock::time_point start,
                                                   const lib::log::Logger& rtLogger) {
  // Lives in this frame across both calls, since the second one resumes from what the first left
  // in it.
  Finish finish;
  if (std::optional<lib::Error> done = finalizeNow(w, req, res, repl, start, finish)) co_return std::move(*done);
  co_return co_await finalizeResponse(w, req, res, repl, start, rtLogger, finish);
}

lib::async::Task<lib::Error> Handler::finalizeResponse(lib::http::ResponseWriter& w, lib::http::Request& req,
                                                       lib::http::Response& res, Replacer& repl,
                                                       lib::async::Clock::time_point start,
                                                       const lib::log::Logger& rtLogger, Finish& f) {
  if (f.stage == Finish::Stage::kUpgrade) {
    co_await handleUpgradeResponse(rtLogger, w, req, res);
    co_return lib::Error{};
  }
  // Not an else branch of what follows: headerWritten moves the stage to kCopy, kHeld or
  // kBodySent, and the blocks below act on the new value.
  if (f.stage == Finish::Stage::kHeader) {
    lib::Error headErr = co_await w.WriteHeader(res.status_code);
    if (headErr) {
      abortFinal(w, res);
      co_return lib::Error{};
    }
    headerWritten(w, res, f);
  }
  if (f.stage == Finish::Stage::kHeld) {
    // The stage is still kHeld only if WriteNow declined, so these bytes are not sent twice.
    if (lib::Error werr = co_await w.Write(f.rest)) f.copyErr = writingFailed(werr);
    closeUpstreamBody(res, f);
  } else if (f.stage == Finish::Stage::kCopy) {
    f.copyErr = co_await copyResponse(w, *res.body, f.interval, rtLogger, VerboseLogs);
    closeUpstreamBody(res, f);
  }
  if (f.copyErr) {
    // A client that cancels is everyday business and would fill the log with warnings.
    if (isClientCanceledH3(f.copyErr)) {
      logger.Debug("aborting with incomplete response", lib::log::Err(f.copyErr));
    } else {
      logger.Warn("aborting with incomplete response", lib::log::Err(f.copyErr));
    }
    lib::http::ResponseController rc(w);
    // What was copied so far is pushed out first; the abort then lets the client see a broken
    // answer and not a short but seemingly complete one.
    co_await rc.Flush();
    rc.Abort();
    // The head has gone out, so neither a retry nor an error status is possible any more.
    co_return lib::Error{};
  }
  // Sends head and body on their way before endFinal adds the trailer fields to the same header
  // map.
  if (res.HasTrailer()) co_await lib::http::ResponseController(w).Flush();
  endFinal(w, res, repl, start, f);
  co_return lib::Error{};
}

}  // namespace ferni::fernihttp::reverseproxy
