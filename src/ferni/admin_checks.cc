// What every admin request goes through before its route: the request log
// and the checks against remote control, WebSocket, fetch mode, Host and
// Origin.
#include "ferni/admin.h"

#include <optional>
#include <string>
#include <vector>

#include "ferni/logging_marshalers.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/field.h"
#include "lib/tls/tls_conn.h"

namespace ferni {

using lib::Errorf;
namespace http = lib::http;
namespace log = lib::log;
using lib::async::Task;

namespace {

// The request header as a log object: one array of values per name, in the
// order the names first appeared; credentials redacted.
class LoggableRequestHeader final : public log::ObjectMarshaler {
 public:
  // Keeps a reference, so the header has to outlive the log call that uses this object.
  explicit LoggableRequestHeader(const http::Header& header) : header_(header) {}
  Error MarshalLogObject(log::ObjectEncoder& enc) const override {
    std::vector<std::string> values;
    // Scans all fields again for each name to gather repeated ones: X-Multi: a and X-Multi: b
    // become one entry with ["a","b"].
    for (std::string_view name : header_.Keys()) {
      values.clear();
      for (const http::Header::Field& f : header_.Fields())
        if (!f.placeholder && f.name == name) values.push_back(f.value);
      marshalHeaderField(enc, name, values, /*log_credentials=*/false);
    }
    return {};
  }

 private:
  const http::Header& header_;
};

// raw is kept beside the reduced URL because checkOrigin quotes it in its refusal.
struct RequestOrigin {
  std::string raw;               // the Origin value, else the Referer value
  std::optional<http::URL> url;  // none when raw does not parse
};

// The origin a request claims: its Origin header, else its Referer, reduced
// to scheme and host.
RequestOrigin getOrigin(const http::Request& r) {
  RequestOrigin o;
  o.raw = std::string(r.header.Get("Origin"));
  if (o.raw.empty()) o.raw = std::string(r.header.Get("Referer"));
  // With neither header present raw is empty. That still parses, to a URL without a host, so the
  // request is refused by originAllowed and not as an invalid origin.
  Result<http::URL> u = http::ParseURL(o.raw);
  if (!u) return o;
  u->path.clear();
  u->raw_path.clear();
  u->raw_query.clear();
  u->fragment.clear();
  u->raw_fragment.clear();
  o.url = std::move(*u);
  return o;
}

}  // namespace

Task<void> AdminServerHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // When the address does not split into host and port, the whole text is logged as the IP and the
  // port stays empty. Otherwise both views point into split, which must live until the entry is
  // written.
  std::string_view ip = r.remote_addr, port;
  Result<lib::net::HostPort> split = lib::net::SplitHostPort(r.remote_addr);
  if (split) {
    ip = split->host;
    port = split->port;
  }
  LoggableRequestHeader headers(r.header);
  std::vector<log::Field> fields = {
      log::String("method", r.method),    log::String("host", r.host),     log::String("uri", r.request_uri),
      log::String("remote_ip", ip),       log::String("remote_port", port), log::Object("headers", headers),
  };
  if (r.tls) {
    fields.push_back(log::Bool("secure", true));
    fields.push_back(log::Int("verified_chains", static_cast<int64_t>(r.tls->verified_chains.size())));
  }
  log::Logger logger = log::Log().Named("admin.api");
  // An exact match on the raw target: /metrics logs at Debug, but /metrics?x=1 logs at Info.
  if (r.request_uri == "/metrics") {
    logger.Debug("received request", fields);
  } else {
    logger.Info("received request", fields);
  }
  // Internal redirects re-enter at checkAndRoute, below this point, so a redirected request is
  // logged once.
  co_await checkAndRoute(w, r);
}

// The first failure wins, since each later check is skipped once err is set. Remote access control
// comes first, so a client it turns away learns nothing from the other checks.
Task<void> AdminServerHandler::checkAndRoute(http::ResponseWriter& w, http::Request& r) {
  Error err;
  if (remote_control_) err = enforceAccessControls(*remote_control_, r);
  if (!err && lib::Contains(r.header.Get("Upgrade"), "websocket")) {
    err = MakeAPIError(400, Error("websocket connections aren't allowed"), "WebSocket connections aren't allowed.");
  }
  if (!err && lib::Contains(r.header.Get("Sec-Fetch-Mode"), "no-cors")) {
    err = MakeAPIError(400, Error("client attempted to make request by disabling same-origin policy using no-cors mode"),
                       "Disabling same-origin restrictions is not allowed.");
  }
  // Tested ahead of checkOrigin so that the literal text null gets its own 400 and message. This
  // holds on endpoints without Host enforcement too.
  if (!err && r.header.Get("Origin") == "null") {
    err = MakeAPIError(400, Error("invalid origin 'null'"), "Buggy browser is sending null Origin header.");
  }
  if (!err && enforce_host_) err = checkHost(r);
  // Without enforce_origin, a client that sends neither header skips this check. A Referer alone
  // does not start it, though it can satisfy it once it runs.
  if (!err && (enforce_origin_ || r.header.Has("Origin") || r.header.Has("Sec-Fetch-Mode"))) {
    Result<std::string> origin = checkOrigin(r);
    if (!origin) {
      err = origin.error();
    } else {
      // A preflight is not answered here. It gets these headers and goes on to its route, whose
      // status is the one the client sees.
      if (r.method == "OPTIONS") {
        w.Header().Set("Access-Control-Allow-Methods", "OPTIONS, GET, POST, PUT, PATCH, DELETE");
        w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Content-Length, Cache-Control");
        w.Header().Set("Access-Control-Allow-Credentials", "true");
      }
      // Names the one origin that matched, because browsers reject "*" for requests with
      // credentials.
      w.Header().Set("Access-Control-Allow-Origin", *origin);
    }
  }
  if (err) {
    co_await handleError(w, r, std::move(err));
    co_return;
  }
  (void)co_await mux_.ServeHTTP(w, r);  // each route answers its own errors
}

Error AdminServerHandler::checkHost(const http::Request& r) const {
  // Host and port are compared as one text, ignoring case: LocalHost:2019 matches localhost:2019,
  // but localhost alone does not. The scheme of an allowed entry plays no part.
  for (const http::URL& allowed : allowed_origins_)
    if (lib::EqualFold(r.host, allowed.host)) return {};
  return MakeAPIError(403, Errorf("host not allowed: %s", r.host));
}

Result<std::string> AdminServerHandler::checkOrigin(const http::Request& r) const {
  RequestOrigin origin = getOrigin(r);
  if (!origin.url) return MakeAPIError(403, Error("required Origin header is missing or invalid"));
  if (!originAllowed(*origin.url))
    return MakeAPIError(403, Errorf("client is not allowed to access from origin '%s'", origin.raw));
  return origin.url->String();
}

bool AdminServerHandler::originAllowed(const http::URL& origin) const {
  for (const http::URL& allowed : allowed_origins_) {
    if (!allowed.scheme.empty() && allowed.scheme != origin.scheme) continue;
    if (lib::EqualFold(allowed.host, origin.host)) return true;
  }
  return false;
}

}  // namespace ferni
