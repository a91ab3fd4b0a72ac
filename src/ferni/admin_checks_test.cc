// The admin request handler in memory: the checks, the route table, error
// replies, internal redirects and the request counters.
#include <gtest/gtest.h>

#include <atomic>

#include "ferni/admin.h"
#include "ferni/admin_route_test_support.h"
#include "ferni/core_metrics.h"
#include "lib/log/default_logger.h"
#include "lib/log/test_util.h"

namespace ferni {
namespace {

using testing::RecordingWriter;
using testing::RunOnRuntime;

// Makes TestRouter's provisioning fail. It is shared by the whole program and every handler built
// here provisions that router, so a test that sets it must clear it again.
std::atomic<bool>& refuseProvision() {
  static std::atomic<bool> refuse{false};
  return refuse;
}

// The test cannot look at the writer from outside, so the reply body reports whether unwrapping
// worked.
lib::async::Task<Error> writeOK(lib::http::ResponseWriter& w, lib::http::Request&) {
  // A writer wrapped for counting (once per internal redirect) still leads
  // to the server's writer.
  lib::http::ResponseWriter* inner = &w;
  while (auto* unwrapper = dynamic_cast<lib::http::Unwrapper*>(inner)) inner = unwrapper->Unwrap();
  // Asks for at least one wrapper around w and for the RecordingWriter at the bottom; a bare
  // writer would not count.
  const bool reaches = inner != &w && dynamic_cast<RecordingWriter*>(inner);
  (void)co_await w.WriteHeader(200);
  (void)co_await w.WriteString(reaches ? "ok" : "not unwrappable");
  co_return Error();
}

lib::async::Task<Error> redirectToOK(lib::http::ResponseWriter&, lib::http::Request& r) {
  // Changing the path is enough to redirect: the next pass picks its route from it.
  r.url.path = "/admintest/ok";
  co_return ErrInternalRedirect();
}

// Leaves the path alone, so each pass lands on this route again until the redirect limit stops it.
lib::async::Task<Error> redirectForever(lib::http::ResponseWriter&, lib::http::Request&) {
  co_return ErrInternalRedirect();
}

// Not an APIError, so the reply gets status 500 and the error's own text.
lib::async::Task<Error> failPlain(lib::http::ResponseWriter&, lib::http::Request&) { co_return Error("boom"); }

lib::async::Task<Error> failWithCause(lib::http::ResponseWriter&, lib::http::Request&) {
  // Status 0 and no message, which leaves both for handleError to fill in.
  co_return MakeAPIError(0, Error("the cause"));
}

lib::async::Task<Error> failWithWarnings(lib::http::ResponseWriter&, lib::http::Request&) {
  // The empty message makes the reply use the cause's text, while the warnings pass through as
  // JSON.
  co_return MakeAPIError(400, Error("loading config: bad"), "",
                         lib::json::RawJSON(R"([{"file":"sites","line":2,"message":"m"}])"));
}

// An admin router of this test program, loaded by every admin handler.
class TestRouter final : public Module, public AdminRouter, public Provisioner {
 public:
  // The admin.api prefix is what makes newAdminHandler find this module.
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestRouter>("admin.api.admintest"); }
  // Reads the flag on each call, so a test can switch the failure on for a single handler.
  Error Provision(Context&) override { return refuseProvision() ? Error("refused") : Error(); }
  std::vector<AdminRoute> Routes() override {
    auto route = [](std::string pattern, AdminHandlerFunc::Func fn) {
      return AdminRoute{std::move(pattern), std::make_shared<AdminHandlerFunc>(std::move(fn))};
    };
    return {route("/admintest/ok", writeOK),           route("/admintest/redirect", redirectToOK),
            route("/admintest/loop", redirectForever),  route("/admintest/fail", failPlain),
            route("/admintest/cause", failWithCause),   route("/admintest/warn", failWithWarnings)};
  }
};
FERNI_JSON_FIELDS(TestRouter);
// Registration covers the whole test program, so these routes are present in every handler built
// below, whichever test builds it.
FERNI_REGISTER_MODULE(TestRouter);

// Holds copies, because the writer they come from ends with the call to serve.
struct Reply {
  int status = 0;
  std::string body;
  lib::http::Header header;
};

std::shared_ptr<AdminServerHandler> makeHandler(AdminConfig admin, std::string_view listen) {
  // Static so that it outlives the handlers. The admin parameter need not: a local endpoint keeps
  // no pointer into it, unlike a remote one.
  static Context ctx;
  Result<NetworkAddress> addr = ParseNetworkAddress(listen);
  EXPECT_TRUE(addr) << listen;
  Result<std::shared_ptr<AdminServerHandler>> h = newAdminHandler(admin, *addr, false, ctx);
  EXPECT_TRUE(h) << h.error().message();
  return *h;
}

Reply serve(AdminServerHandler& h, std::string_view method, std::string_view target, std::string_view host,
            std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {}) {
  lib::http::Request r = testing::MakeRequest(method, target, "", fields);
  // Set explicitly because the Host check compares this field with the allowed origins.
  r.host = std::string(host);
  RecordingWriter w;
  // Goes through ServeHTTP, so logging, checks, routing and the error reply all take part, and
  // returns when the coroutine has finished.
  RunOnRuntime(h.ServeHTTP(w, r));
  return {w.status, w.body, w.header};
}

// Includes the newline that writeAPIError appends. The message is not escaped here, so it must not
// contain quotes or backslashes.
std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// Each request asks for a path without a route, so a 404 means that all checks passed and the
// route table was reached.
TEST(AdminChecks, DefaultLoopbackAddress) {
  std::shared_ptr<AdminServerHandler> h = makeHandler({}, "localhost:2019");
  ASSERT_TRUE(h->enforceHost());
  struct Case {
    std::string name;
    std::string method = "GET";
    std::string host = "localhost:2019";
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;  // "" to skip
  };
  // The route table's own answer in plain text, which tells it apart from the JSON replies of the
  // checks.
  const std::string not_found = "404 page not found\n";
  // The last two rows are a pair: Sec-Fetch-Mode starts the origin check although no origin was
  // sent, while a foreign Referer by itself does not start it.
  const Case cases[] = {
      {"loopback name", "GET", "localhost:2019", {}, 404, not_found},
      {"IPv4 loopback", "GET", "127.0.0.1:2019", {}, 404, not_found},
      {"IPv6 loopback", "GET", "[::1]:2019", {}, 404, not_found},
      {"host letter case", "GET", "LocalHost:2019", {}, 404, not_found},
      {"host without port", "GET", "localhost", {}, 403, errorBody("host not allowed: localhost")},
      {"host with other port", "GET", "localhost:2020", {}, 403, errorBody("host not allowed: localhost:2020")},
      {"websocket", "GET", "localhost:2019", {{"Upgrade", "websocket"}}, 400,
       errorBody("WebSocket connections aren't allowed.")},
      {"no-cors", "GET", "localhost:2019", {{"Sec-Fetch-Mode", "no-cors"}}, 400,
       errorBody("Disabling same-origin restrictions is not allowed.")},
      {"null origin", "GET", "localhost:2019", {{"Origin", "null"}}, 400,
       errorBody("Buggy browser is sending null Origin header.")},
      {"allowed origin", "GET", "localhost:2019", {{"Origin", "http://localhost:2019"}}, 404, not_found},
      {"allowed origin over https", "GET", "localhost:2019", {{"Origin", "https://127.0.0.1:2019"}}, 404, not_found},
      {"foreign origin", "GET", "localhost:2019", {{"Origin", "http://evil.example"}}, 403,
       errorBody("client is not allowed to access from origin 'http://evil.example'")},
      {"origin that does not parse", "GET", "localhost:2019", {{"Origin", "http://[::1"}}, 403,
       errorBody("required Origin header is missing or invalid")},
      {"fetch mode without origin", "GET", "localhost:2019", {{"Sec-Fetch-Mode", "cors"}}, 403,
       errorBody("client is not allowed to access from origin ''")},
      {"referer stands in for origin", "GET", "localhost:2019", {{"Referer", "http://evil.example/page"}}, 404,
       not_found},
  };
  for (const Case& c : cases) {
    // A new request for each row, since serving may change it; the handler is shared and keeps
    // nothing between requests.
    lib::http::Request r = testing::MakeRequest(c.method, "/unknown");
    for (const auto& [name, value] : c.fields) r.header.Add(name, value);
    r.host = c.host;
    RecordingWriter w;
    RunOnRuntime(h->ServeHTTP(w, r));
    EXPECT_EQ(w.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.name;
    }
    // The 404 comes from the route table and not from writeAPIError, so it is left out of the JSON
    // check.
    if (c.status >= 400 && c.status != 404) {
      EXPECT_EQ(w.header.Get("Content-Type"), "application/json") << c.name;
    }
  }
}

TEST(AdminChecks, CORSHeadersForAnAllowedOriginThenTheRoute) {
  std::shared_ptr<AdminServerHandler> h = makeHandler({}, "localhost:2019");
  Reply options = serve(*h, "OPTIONS", "/config/", "localhost:2019", {{"Origin", "http://localhost:2019"}});
  // The preflight passes the checks and is then refused by the route. The CORS headers set before
  // routing are still on that reply.
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.header.Get("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(options.header.Get("Access-Control-Allow-Headers"), "Content-Type, Content-Length, Cache-Control");
  EXPECT_EQ(options.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(options.header.Get("Access-Control-Allow-Origin"), "http://localhost:2019");

  // Uses another of the three loopback names: the reply has to repeat the origin that was sent,
  // not the name the endpoint listens on.
  Reply get = serve(*h, "GET", "/admintest/ok", "localhost:2019", {{"Origin", "http://127.0.0.1:2019"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header.Get("Access-Control-Allow-Origin"), "http://127.0.0.1:2019");
  // The list of methods belongs to OPTIONS replies only.
  EXPECT_FALSE(get.header.Has("Access-Control-Allow-Methods"));
}

TEST(AdminChecks, EnforcedOriginNeedsOriginOrReferer) {
  AdminConfig admin;
  admin.enforce_origin = true;
  std::shared_ptr<AdminServerHandler> h = makeHandler(admin, "localhost:2019");
  // Neither header is sent, so the quoted origin is empty.
  EXPECT_EQ(serve(*h, "GET", "/unknown", "localhost:2019").body,
            errorBody("client is not allowed to access from origin ''"));
  // The Referer is accepted in place of Origin, and its path, query and fragment must be gone from
  // the header that comes back.
  Reply referer = serve(*h, "GET", "/unknown", "localhost:2019", {{"Referer", "http://localhost:2019/a/b?c#d"}});
  EXPECT_EQ(referer.status, 404);
  EXPECT_EQ(referer.header.Get("Access-Control-Allow-Origin"), "http://localhost:2019");
}

TEST(AdminChecks, ConfiguredOriginsSchemeAndEmptyList) {
  AdminConfig admin;
  // Both entries name the same host; they differ in whether a scheme is given.
  admin.origins = std::vector<std::string>{"https://localhost:2019", "localhost:2019"};
  std::shared_ptr<AdminServerHandler> h = makeHandler(admin, "localhost:2019");
  EXPECT_EQ(serve(*h, "GET", "/unknown", "localhost:2019", {{"Origin", "https://localhost:2019"}}).status, 404);
  // The scheme-less entry admits any scheme of that host.
  EXPECT_EQ(serve(*h, "GET", "/unknown", "localhost:2019", {{"Origin", "http://localhost:2019"}}).status, 404);

  // Without the scheme-less entry, http on the same host and port is refused.
  admin.origins = std::vector<std::string>{"https://localhost:2019"};
  h = makeHandler(admin, "localhost:2019");
  EXPECT_EQ(serve(*h, "GET", "/unknown", "localhost:2019", {{"Origin", "https://localhost:2019"}}).status, 404);
  EXPECT_EQ(serve(*h, "GET", "/unknown", "localhost:2019", {{"Origin", "http://localhost:2019"}}).body,
            errorBody("client is not allowed to access from origin 'http://localhost:2019'"));

  // An empty list differs from an unset one: no loopback names are derived, so even the endpoint's
  // own address fails. The message is about the host because that check runs before the origin
  // check.
  admin.origins = std::vector<std::string>{};
  h = makeHandler(admin, "localhost:2019");
  EXPECT_EQ(serve(*h, "GET", "/unknown", "localhost:2019").body, errorBody("host not allowed: localhost:2019"));
}

TEST(AdminChecks, OpenInterfacesAndUnixSocketsSkipTheHostCheck) {
  // Three wildcard addresses and a Unix socket, none of which names one host to insist on.
  for (std::string_view listen : {":2019", "0.0.0.0:2019", "[::]:2019", "unix//tmp/admin-test.sock"}) {
    std::shared_ptr<AdminServerHandler> h = makeHandler({}, listen);
    EXPECT_FALSE(h->enforceHost()) << listen;
    EXPECT_EQ(serve(*h, "GET", "/unknown", "anything.example").status, 404) << listen;
    // Shows that only the Host check is off: the null origin is still refused.
    EXPECT_EQ(serve(*h, "GET", "/unknown", "x", {{"Origin", "null"}}).status, 400) << listen;
  }
  // No origins are derived for a socket, so an enforced Host check would have nothing to match and
  // would turn every request away.
  EXPECT_TRUE(makeHandler({}, "unix//tmp/admin-test.sock")->allowedOriginURLs().empty());
}

TEST(AdminRequestLog, NamesTheRequestAndRedactsCredentials) {
  auto out = std::make_shared<lib::log::MemoryWriter>();
  // The handler fetches the default logger for each request, so swapping it here is enough to
  // capture the entries.
  lib::log::Logger previous = lib::log::ReplaceDefaultLogger(lib::log::Logger(lib::log::NewTestCore(out)));
  std::shared_ptr<AdminServerHandler> h = makeHandler({}, "localhost:2019");
  for (std::string_view target : {"/unknown?x=1", "/metrics"}) {
    lib::http::Request r = testing::MakeRequest("GET", target, "", {{"Authorization", "Basic c2VjcmV0"}});
    // Added twice to show that repeated fields are logged as one array.
    r.header.Add("X-Multi", "a");
    r.header.Add("X-Multi", "b");
    r.host = "localhost:2019";
    r.remote_addr = "192.0.2.1:5555";
    // The log level is chosen by this field, so it has to be set to the target as well.
    r.request_uri = std::string(target);
    RecordingWriter w;
    RunOnRuntime(h->ServeHTTP(w, r));
  }
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would keep
  // the replacement in place.
  lib::log::ReplaceDefaultLogger(previous);
  std::vector<std::string> lines = out->lines();
  ASSERT_GE(lines.size(), 2u);
  // Compares the whole line, which fixes the order of the fields. There is no "secure" field
  // because the request has no TLS state.
  EXPECT_EQ(lines[0],
            R"({"level":"info","logger":"admin.api","msg":"received request","method":"GET","host":"localhost:2019",)"
            R"("uri":"/unknown?x=1","remote_ip":"192.0.2.1","remote_port":"5555",)"
            R"("headers":{"Authorization":["REDACTED"],"X-Multi":["a","b"]}})");
  // The prefix is enough here: the point is that /metrics logs the same message at debug level.
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"debug","logger":"admin.api","msg":"received request")")) << lines[1];
}

TEST(AdminErrors, RepliesForRouteErrors) {
  std::shared_ptr<AdminServerHandler> h = makeHandler({}, "localhost:2019");
  Reply plain = serve(*h, "GET", "/admintest/fail", "localhost:2019");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, errorBody("boom"));
  Reply cause = serve(*h, "GET", "/admintest/cause", "localhost:2019");
  // The handler gave status 0; the reply must carry 500 and the cause's text instead.
  EXPECT_EQ(cause.status, 500);
  EXPECT_EQ(cause.body, errorBody("the cause"));
  Reply warn = serve(*h, "POST", "/admintest/warn", "localhost:2019");
  EXPECT_EQ(warn.status, 400);
  // The error text comes from the cause, and the warnings follow as a JSON array, not as a quoted
  // string.
  EXPECT_EQ(warn.body, R"({"error":"loading config: bad","warnings":[{"file":"sites","line":2,"message":"m"}]})"
                       "\n");
  // The other possible body is "not unwrappable", so "ok" also shows that the counting writer
  // leads back to the server's writer.
  EXPECT_EQ(serve(*h, "GET", "/admintest/ok", "localhost:2019").body, "ok");
}

// The counters belong to the process and other tests raise them too, so callers compare with a
// value read beforehand. The labels must be given in the order serveRoute uses.
double requests(std::string_view path, std::string_view code, std::string_view method) {
  return coreMetrics().admin_requests->WithLabelValues("admin", path, code, method).value();
}
double errors(std::string_view path, std::string_view method) {
  return coreMetrics().admin_request_errors->WithLabelValues("admin", path, method).value();
}

// One client request touches two routes here, and each is counted under its own pattern.
TEST(AdminErrors, InternalRedirectPassesTheChecksAgainAndIsCounted) {
  std::shared_ptr<AdminServerHandler> h = makeHandler({}, "localhost:2019");
  const double redirects_before = errors("/admintest/redirect", "GET");
  const double target_before = requests("/admintest/ok", "200", "GET");
  const double source_before = requests("/admintest/redirect", "200", "GET");

  Reply r = serve(*h, "GET", "/admintest/redirect", "localhost:2019");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // The redirect is an error to the route that returned it, even though the client sees a success.
  EXPECT_EQ(errors("/admintest/redirect", "GET"), redirects_before + 1);
  EXPECT_EQ(requests("/admintest/ok", "200", "GET"), target_before + 1);
  // The source route is counted with 200 because the nested pass writes its status through the
  // source route's own writer.
  EXPECT_EQ(requests("/admintest/redirect", "200", "GET"), source_before + 1);

  Reply loop = serve(*h, "GET", "/admintest/loop", "localhost:2019");
  EXPECT_EQ(loop.status, 500);
  // Eight passes repeat the request; the redirect returned by the ninth run becomes this error.
  EXPECT_EQ(loop.body, errorBody("stopped after 8 internal redirects"));
}

TEST(AdminErrors, CountersLabelStatusAndMethod) {
  std::shared_ptr<AdminServerHandler> h = makeHandler({}, "localhost:2019");
  const double ok = requests("/admintest/ok", "200", "GET");
  const double failed = requests("/admintest/fail", "500", "OTHER");
  const double failed_errors = errors("/admintest/fail", "OTHER");
  const double post_errors = errors("/admintest/fail", "POST");
  // An all-lowercase method is counted under its uppercase name, so this raises the GET counter.
  serve(*h, "get", "/admintest/ok", "localhost:2019");
  // Methods are the client's to make up: both counters collapse unknown ones.
  serve(*h, "Get", "/admintest/fail", "localhost:2019");
  // A very long invented method must share a label with the other unknown ones and not become a
  // label of its own.
  serve(*h, std::string(4096, 'X'), "/admintest/fail", "localhost:2019");
  serve(*h, "post", "/admintest/fail", "localhost:2019");
  EXPECT_EQ(requests("/admintest/ok", "200", "GET"), ok + 1);
  // Two requests: the mixed-case "Get" and the long run of X both fall under OTHER.
  EXPECT_EQ(requests("/admintest/fail", "500", "OTHER"), failed + 2);
  EXPECT_EQ(errors("/admintest/fail", "OTHER"), failed_errors + 2);
  // The lowercase "post" is a known method, so it counts as POST and not as OTHER.
  EXPECT_EQ(errors("/admintest/fail", "POST"), post_errors + 1);
}

TEST(AdminHandler, AdminRouterProvisioningFailureNamesTheModule) {
  refuseProvision() = true;
  Context ctx;
  Result<std::shared_ptr<AdminServerHandler>> h =
      newAdminHandler({}, *ParseNetworkAddress("localhost:2019"), false, ctx);
  // Cleared before the ASSERT, which would otherwise leave the test early with the flag set and
  // make later handlers fail to build.
  refuseProvision() = false;
  ASSERT_FALSE(h);
  // The module's ID comes from newAdminHandler and only the last word from the router itself, so
  // the message tells an operator which module failed.
  EXPECT_EQ(h.error().message(), "provisioning admin router module admin.api.admintest: refused");
}

TEST(AdminHandler, RoutesOfTheEndpoint) {
  // Stored in a local vector because the handler is a temporary that ends with this statement.
  std::vector<std::string> patterns = makeHandler({}, "localhost:2019")->mux().Patterns();
  // Takes in each source of routes: the built-in ones, the debug routes and the test module.
  for (std::string_view want : {"/config/", "/id/", "/stop", "/debug/pprof/", "/debug/pprof/cmdline",
                                "/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace", "/debug/vars",
                                "/admintest/ok"}) {
    // Asks only that each pattern is present, so further routes do not break the test.
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), want), patterns.end()) << want;
  }
}

}  // namespace
}  // namespace ferni
