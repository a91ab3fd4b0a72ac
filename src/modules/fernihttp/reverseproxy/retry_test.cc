// The retry rule, the statuses of final errors, Proxy-Status, and the
// upstream records the loop counts on.
#include <gtest/gtest.h>

#include <functional>

#include "ferni/replacer.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/reverseproxy/body.h"
#include "modules/fernihttp/reverseproxy/httptransport.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

// Tests the pieces of the proxy's attempt loop one by one, without a server: whether to try again,
// which status a last error becomes, the Proxy-Status text, and the upstream and transport
// records. The Handlers here are never provisioned, so a test sets just the fields its rule reads,
// and coroutines are driven to their end by testing::Run. The host pool and the in-flight counts
// are reached through free functions and outlive a test's own objects, so the test that uses them
// gives back what it took. The errors made by this helper carry the upstream's status in their
// payload, which both the retry rule and the final status read.
lib::Error retryable(int status) {
  RetryableResponsePayload p;
  p.status = status;
  return lib::Error::WithPayload(lib::Sprintf("upstream response matched retry_match (status %d)", status), p);
}

TEST(TryAgain, Decisions) {
  const lib::Error dial = NewDialError(lib::Error("dial tcp 127.0.0.1:1: connect: connection refused"));
  const lib::Error noUpstreams = fernihttp::Error(503, ErrNoUpstreams());
  const lib::Error broken("read: connection reset by peer");
  struct Case {
    std::string name;
    int retries;
    int64_t tryDurationMs;
    // Counted from 0: with one retry, a failure of attempt 0 may be tried again, but a failure of
    // attempt 1 may not.
    int attempt;
    std::string method;
    lib::Error err;
    bool consumedBody;
    bool want;
  };
  // A failed dial means the upstream never saw the request, so even a POST may go again. A
  // connection that broke later may have delivered it, so there GET is retried and POST is not.
  const std::vector<Case> cases = {
      {"no limits: never", 0, 0, 0, "GET", dial, false, false},
      {"dial error within retries", 1, 0, 0, "POST", dial, false, true},
      {"retries used up", 1, 0, 1, "GET", dial, false, false},
      {"retries 2 allows attempt 1", 2, 0, 1, "GET", dial, false, true},
      {"no upstreams retried", 1, 0, 0, "POST", noUpstreams, false, true},
      {"matched response retried", 1, 0, 0, "POST", retryable(503), false, true},
      {"broken GET retried", 1, 0, 0, "GET", broken, false, true},
      {"broken POST not retried without retry_match", 1, 0, 0, "POST", broken, false, false},
      {"try_duration still running", 0, 60000, 5, "GET", dial, false, true},
      {"a consumed body is never resent", 3, 0, 0, "POST", dial, true, false},
  };
  for (const Case& c : cases) {
    Handler h;
    // The load-balancing settings are optional and absent in a fresh Handler, so they must be
    // created before they are filled.
    h.LB.emplace();
    h.LB->Retries = c.retries;
    h.LB->TryDuration = lib::kMillisecond * c.tryDurationMs;
    lib::http::Request req;
    req.method = c.method;
    bodyNopCloserIfNotRead body(lib::http::BodyFromString("payload"));
    // Reading up to 3 of the 7 bytes of "payload" is enough: a body that was touched at all cannot
    // be sent again from its start, whatever retries remain.
    if (c.consumedBody) {
      char b[3];
      ASSERT_TRUE(testing::Run(body.Read(b)).ok());
    }
    // The start time is now, so in the 60000 ms row the time is far from up and attempt 5 may go
    // on with no retries configured.
    const bool got = testing::Run(h.tryAgain(lib::async::Clock::now(), c.attempt, c.err, req, &body));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TryAgain, ExpiredTryDurationStops) {
  Handler h;
  h.LB.emplace();
  h.LB->TryDuration = lib::kMillisecond * 10;
  lib::http::Request req;
  // One second ago against a limit of 10 ms: the time has run out, so even a dial error on the
  // first attempt is final. The null body stands for a request without one.
  const auto start = lib::async::Clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(testing::Run(h.tryAgain(start, 0, NewDialError(lib::Error("x")), req, nullptr)));
}

TEST(StatusError, Statuses) {
  Handler h;
  struct Case {
    lib::Error err;
    int want;
  };
  // Two rows end as 499 by different routes: one wraps ErrCanceled, the other has nothing but the
  // message text to go by. An error that already carries a status, such as no upstreams or a
  // matched response, keeps it.
  const Case cases[] = {
      {lib::Error("connection reset"), 502},
      {NewDialError(lib::Error("refused")), 502},
      {lib::Errorf("dial tcp 10.0.0.1:80: %w", lib::ErrDeadlineExceeded()), 504},
      {lib::Errorf("read: %w", lib::ErrCanceled()), 499},
      {lib::Error("write: operation was canceled"), 499},
      {fernihttp::Error(503, ErrNoUpstreams()), 503},
      {retryable(503), 503},
      {retryable(429), 429},
  };
  for (const Case& c : cases) {
    // The result has to be a handler error in every case, since that is what holds the status for
    // the client.
    const lib::Error got = h.statusError(c.err);
    const HandlerError* he = AsHandlerError(got);
    ASSERT_NE(he, nullptr) << c.err.message();
    EXPECT_EQ(he->status_code, c.want) << c.err.message();
  }
}

TEST(ProxyStatus, ErrorTypes) {
  struct Case {
    lib::Error err;
    int status;
    std::string_view want;
  };
  // The same expired deadline gives two types: inside a dial error it is connection_timeout,
  // otherwise http_response_timeout. A cancelled request has no type, shown by the empty string.
  const Case cases[] = {
      {NewDialError(lib::Error("dial tcp 127.0.0.1:1: connect: connection refused")), 502, "connection_refused"},
      {NewDialError(lib::Errorf("dial tcp 10.0.0.1:80: %w", lib::ErrDeadlineExceeded())), 504, "connection_timeout"},
      {NewDialError(lib::Error("dial tcp: lookup x.invalid: no such host")), 502, "dns_error"},
      {fernihttp::Error(503, ErrNoUpstreams()), 503, "destination_unavailable"},
      {lib::Errorf("read: %w", lib::ErrDeadlineExceeded()), 504, "http_response_timeout"},
      {lib::Error("read: connection reset by peer"), 502, "connection_terminated"},
      {lib::Error("malformed HTTP status line"), 502, "http_protocol_error"},
      {lib::Errorf("x: %w", lib::ErrCanceled()), 499, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyErrorType(c.err, c.status), c.want) << c.err.message();
}

TEST(ProxyStatus, KeepsWellFormedMembers) {
  struct Case {
    std::vector<std::string_view> existing;
    std::string_view name;
    std::string want;
  };
  // Existing members are kept with their parameters and joined by ", " even when they came as
  // separate field lines; the proxy's own member goes last. One malformed member drops the whole
  // existing value, as with "a, 42", where the valid a is lost too.
  const Case cases[] = {
      {{}, "edge", "edge;error=incremental_refused"},
      {{"origin; error=http_protocol_error"}, "edge",
       "origin; error=http_protocol_error, edge;error=incremental_refused"},
      {{"a", "\"b c\";x=1"}, "edge", "a, \"b c\";x=1, edge;error=incremental_refused"},
      // A member that is not a token or string: start afresh.
      {{"a, 42"}, "edge", "edge;error=incremental_refused"},
      {{"a,,"}, "edge", "edge;error=incremental_refused"},
      // A name that is no token goes as a string.
      {{}, "my proxy", "\"my proxy\";error=incremental_refused"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = buildProxyStatus(c.existing, c.name, "incremental_refused");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  Handler h;
  EXPECT_FALSE(h.proxyStatus(nullptr, "x").has_value()) << "no name: no field";
  testing::FakeWriter w;
  // The refusal does not depend on the field: without a name the client still gets a 501, just
  // with no Proxy-Status.
  const lib::Error refused = h.refuseIncremental(w, nullptr);
  const HandlerError* he = AsHandlerError(refused);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status_code, 501);
  EXPECT_FALSE(w.header.Has("Proxy-Status"));
}

TEST(Upstreams, DialInfoAndAvailability) {
  Replacer repl;
  repl.Set("port", "8081");
  Upstream u;
  // The placeholder is resolved by fillDialInfo against the given replacer, so the same upstream
  // can lead to different ports for different requests.
  u.Dial = "127.0.0.1:{port}";
  lib::Result<DialInfo> di = u.fillDialInfo(repl);
  ASSERT_TRUE(di.ok()) << di.error().message();
  EXPECT_EQ(di->Address, "127.0.0.1:8081");
  EXPECT_EQ(di->Port, "8081");
  EXPECT_EQ(di->String(), "tcp/127.0.0.1:8081");

  Upstream ranged;
  // Both ends of the range count, 8000, 8001 and 8002, hence "represents 3"; an upstream must come
  // down to one socket.
  ranged.Dial = "10.0.0.1:8000-8002";
  EXPECT_EQ(ranged.fillDialInfo(repl).error().message(),
            "upstream 10.0.0.1:8000-8002: dial address must represent precisely one socket: 10.0.0.1:8000-8002 "
            "represents 3");
  Upstream sock;
  // What follows the first slash is the socket's path, so the second slash belongs to it and the
  // path stays absolute.
  sock.Dial = "unix//run/app.sock";
  EXPECT_EQ(sock.fillDialInfo(repl)->Address, "/run/app.sock");

  // Passive checks: one remembered failure makes it unhealthy by default.
  PassiveHealthChecks passive;
  passive.MaxFails = 1;
  Upstream p;
  p.Dial = "127.0.0.1:1";
  p.host = std::make_shared<Host>();
  // One failure is now remembered. It has no effect until a policy is attached below, where it
  // reaches MaxFails of 1.
  p.host->countFail(1);
  EXPECT_TRUE(p.Healthy()) << "fails are ignored without passive checks";
  p.healthCheckPolicy = &passive;
  EXPECT_FALSE(p.Healthy());
  // Taking 2 from a count of 1 would give -1, which is reported as an error.
  EXPECT_EQ(p.host->countFail(-2).message(), "count below 0: -1");
}

TEST(Upstreams, HostPoolIsSharedAndReleased) {
  Upstream a, b;
  a.Dial = b.Dial = "shared.test:9";
  // Each fillHost takes one reference in the pool under the dial address, so equal addresses share
  // one Host and its counts.
  a.fillHost();
  b.fillHost();
  EXPECT_EQ(a.host, b.host);
  a.host->countRequest(1);
  EXPECT_EQ(b.NumRequests(), 1);
  EXPECT_EQ(hostPool().References("shared.test:9").first, 2);
  // One Delete for each fillHost: the entry goes away with its last reference.
  hostPool().Delete("shared.test:9");
  hostPool().Delete("shared.test:9");
  EXPECT_FALSE(hostPool().References("shared.test:9").second);

  incInFlightRequest("10.0.0.1:80");
  incInFlightRequest("10.0.0.1:80");
  EXPECT_EQ(getInFlightRequests()["10.0.0.1:80"], 2);
  decInFlightRequest("10.0.0.1:80");
  decInFlightRequest("10.0.0.1:80");
  // The entry is removed when its count returns to zero, so addresses no longer in use do not pile
  // up in the map.
  EXPECT_EQ(getInFlightRequests().count("10.0.0.1:80"), 0u);
}

TEST(HTTPTransport, Provisioning) {
  struct Case {
    std::vector<std::string> versions;
    std::string err;
  };
  const Case cases[] = {
      {{}, ""},
      {{"2", "h2c"}, ""},
      {{"1.1", "3"}, "if HTTP/3 is enabled to the upstream, no other HTTP versions are supported"},
      {{"3"}, ""},
      {{"1.0"}, "unsupported HTTP version: 1.0, supported version: 1.1, 2, h2c, 3"},
  };
  for (const Case& c : cases) {
    Context ctx;
    HTTPTransport t;
    t.Versions = c.versions;
    lib::Error err = t.Provision(ctx);
    EXPECT_EQ(err ? err.message() : "", c.err);
    // Only HTTP/3 alone gets the HTTP/3 transport.
    EXPECT_EQ(t.h3Transport() != nullptr, !err && c.versions == std::vector<std::string>{"3"});
    // Cleanup has to succeed after a refused Provision as well, as the rows with an error show.
    EXPECT_FALSE(t.Cleanup());
  }
  Context ctx;
  HTTPTransport t;
  ASSERT_FALSE(t.Provision(ctx));
  // Nothing was set on this transport, so these values are the defaults that Provision fills in.
  EXPECT_EQ(t.Versions, (std::vector<std::string>{"1.1", "2"}));
  EXPECT_EQ(t.DialTimeout, lib::kSecond * 3);
  EXPECT_EQ(t.KeepAliveCfg->ProbeInterval, lib::kSecond * 30);
  EXPECT_EQ(t.KeepAliveCfg->IdleConnTimeout, lib::kMinute * 2);
  EXPECT_EQ(t.KeepAliveCfg->MaxIdleConnsPerHost, 32);

  HTTPTransport local;
  local.LocalAddress = "127.0.0.1:5000-5001";
  EXPECT_EQ(local.Provision(ctx).message(), "local_address must be a single address, not a port range");
  local.LocalAddress = "udp/127.0.0.1";
  EXPECT_EQ(local.Provision(ctx).message(), "local_address must be a TCP address, not a UDP address");

  struct TLSCase {
    // Changes one setting on a fresh TLSConfig, so each message comes from that row's setting
    // alone.
    std::function<void(TLSConfig&)> set;
    std::string err;
  };
  // Names are compared with their letter case: "Once" and "X25519" are refused although "once" and
  // "x25519" are accepted. Each half of the certificate and key pair is refused without the other.
  const TLSCase tlsCases[] = {
      {[](TLSConfig& t) { t.ClientCertificateFile = "c.pem"; },
       "making TLS client config: client_certificate_file specified without client_certificate_key_file"},
      {[](TLSConfig& t) { t.ClientCertificateKeyFile = "k.pem"; },
       "making TLS client config: client_certificate_key_file specified without client_certificate_file"},
      {[](TLSConfig& t) { t.Renegotiation = "sometimes"; },
       "making TLS client config: invalid TLS renegotiation level: sometimes"},
      {[](TLSConfig& t) { t.Renegotiation = "Once"; },
       "making TLS client config: invalid TLS renegotiation level: Once"},
      {[](TLSConfig& t) { t.Curves = {"x25519", "X25519"}; }, "making TLS client config: unsupported curve: X25519"},
      {[](TLSConfig& t) { t.RootCAPool = {"bm90IGEgY2VydA=="}; },
       "making TLS client config: parsing CA certificate: "},
      {[](TLSConfig& t) { t.ClientCertificateAutomate = "client.example"; },
       "making TLS client config: client_certificate_automate: certificates managed by the tls app are not "
       "available to upstream connections yet"},
      {[](TLSConfig& t) { t.CARaw = lib::json::RawJSON(R"({"provider":"file"})"); },
       "making TLS client config: ca: trust pool modules are not available to upstream connections yet"},
      // The deprecated pool loads (an empty file adds nothing), then clashes.
      {[](TLSConfig& t) {
         t.CARaw = lib::json::RawJSON(R"({"provider":"file"})");
         t.RootCAPEMFiles = {"/dev/null"};
       },
       "making TLS client config: conflicting config for Root CA pool"},
  };
  for (const TLSCase& c : tlsCases) {
    HTTPTransport t;
    t.TLS.emplace();
    c.set(*t.TLS);
    lib::Error err = t.Provision(ctx);
    ASSERT_TRUE(err);
    // Compared by its beginning, because the certificate row leaves the parser's own text after
    // the colon open.
    EXPECT_TRUE(err.message().starts_with(c.err)) << err.message();
  }

  TLSConfig curves;
  curves.Curves = {"x25519", "x25519", "secp256r1"};
  lib::Result<std::optional<lib::tls::ClientSettings>> offered = curves.MakeTLSClientConfig();
  ASSERT_TRUE(offered.ok() && offered->has_value()) << offered.error().message();
  // The repeated x25519 is dropped and the order kept, so three names give two group ids: 0x001D
  // for x25519, then 0x0017 for secp256r1.
  EXPECT_EQ((*offered)->curves, (std::vector<uint16_t>{0x001D, 0x0017}));

  // "never" is the client's default, so it alone leaves the defaults.
  const std::pair<const char*, lib::tls::Renegotiation> levels[] = {
      {"never", lib::tls::Renegotiation::kNever},
      {"once", lib::tls::Renegotiation::kOnce},
      {"freely", lib::tls::Renegotiation::kFreely},
  };
  for (const auto& [level, want] : levels) {
    TLSConfig reneg;
    reneg.Renegotiation = level;
    lib::Result<std::optional<lib::tls::ClientSettings>> made = reneg.MakeTLSClientConfig();
    ASSERT_TRUE(made.ok()) << made.error().message();
    // An empty optional is no failure: it says that the client's default settings will do.
    EXPECT_EQ(made->has_value(), want != lib::tls::Renegotiation::kNever) << level;
    if (made->has_value()) {
      EXPECT_EQ((*made)->renegotiation, want) << level;
    }
  }

  HTTPTransport tls;
  tls.TLS.emplace();
  // A port listed here is spoken to in plain HTTP even though TLS is configured, so 8080 gets http
  // and 8443 gets https.
  tls.TLS->ExceptPorts = {"8080"};
  lib::http::Request r;
  r.url.host = "10.0.0.1:8080";
  tls.SetScheme(r);
  EXPECT_EQ(r.url.scheme, "http");
  // Cleared so that the second call starts like the first, with no scheme on the request.
  r.url.scheme.clear();
  r.url.host = "10.0.0.1:8443";
  tls.SetScheme(r);
  EXPECT_EQ(r.url.scheme, "https");
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
