// handle_response entries, copy_response and copy_response_headers, and the
// relay of informational responses, over a transport that answers from a
// script instead of the network.
#include <gtest/gtest.h>

#include "lib/http/client/transport.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/reverseproxy/copy_response.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using fernihttp::testing::Generation;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::Served;

// Answers every round trip with the same response, after the informational
// ones (passed to the request's hook as a client transport would).
class scriptedTransport final : public RoundTripper {
 public:
  int status = 200;
  lib::http::Header header;
  std::string body;
  std::vector<std::pair<int, lib::http::Header>> informational;
  // Counts attempts, which is how a test sees whether the proxy retried.
  int calls = 0;

  // The count goes up before anything can fail, so an attempt that a hook ends early is counted
  // too.
  lib::async::Task<lib::Result<lib::http::ResponsePtr>> RoundTrip(lib::http::Request& req) override {
    ++calls;
    // The hook travels in the request's context, where informationalRelay::attach puts it; without
    // options or a hook the scripted 1xx responses are skipped.
    const lib::http::ClientRequestOptions* opts = lib::http::ClientRequestOptionsOf(req.Context());
    for (const auto& [code, h] : informational) {
      if (opts && opts->got_1xx) {
        // An error from the hook ends the round trip before any final response exists.
        if (lib::Error err = co_await opts->got_1xx(code, h)) co_return err;
      }
    }
    // Built anew from copies on every call, so a retried request would get a full body again and
    // not one already read.
    auto res = std::make_unique<lib::http::Response>();
    res->status_code = status;
    res->status = std::to_string(status);
    res->header = header;
    res->content_length = static_cast<int64_t>(body.size());
    res->body = lib::http::BodyFromString(body);
    co_return lib::http::ResponsePtr(std::move(res));
  }
};

// A provisioned proxy whose transport is t.
struct Proxy {
  // Declared before h and so destroyed after it: h is provisioned with this generation's context.
  Generation g;
  Handler h;
  // extra is pasted straight after the upstreams array, so it has to begin with a comma, as in
  // ,"load_balancing":{"retries":3}.
  Proxy(std::string_view handleResponse, scriptedTransport& t, std::string_view extra = "") {
    const std::string json = R"({"upstreams":[{"dial":"127.0.0.1:9"}])" + std::string(extra) +
                             R"(,"handle_response":)" + std::string(handleResponse) + "}";
    // A constructor cannot use the ASSERT macros, which return from the function, so a bad
    // configuration fails the test by an exception.
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, h)) throw std::runtime_error(err.message());
    if (lib::Error err = h.Provision(g.ctx())) throw std::runtime_error(err.message());
    // Set after Provision, so the script is what the handler uses whatever provisioning left here.
    // The tests declare t before the Proxy, so it is still there when Cleanup runs.
    h.Transport = &t;
  }
  ~Proxy() { h.Cleanup(); }
  // preset: a field an earlier handler put on the client's response.
  std::unique_ptr<Served> serve(bool preset = false) {
    // A coroutine lambda reads its captures from the closure object, not from its frame, so chain
    // has to stay alive until Serve returns.
    HandlerFunc chain([this, preset](lib::http::ResponseWriter& w,
                                     lib::http::Request& r) -> lib::async::Task<lib::Error> {
      if (preset) w.Header().Add("Set-Cookie", "preset");
      co_return co_await h.ServeHTTP(w, r, *ChainEndHandler());
    });
    return fernihttp::testing::Serve(chain, MakeRequest("GET", "/"));
  }
};

// Folds the two ways a request can end into one number: a handler error gives its own status,
// another error -1, and no error the status written to the client.
int statusOf(const Served& s) {
  if (const HandlerError* he = AsHandlerError(s.err)) return he->status_code;
  return s.err ? -1 : s.w.status;
}

TEST(HandleResponse, Entries) {
  struct Case {
    std::string name;
    std::string handleResponse;
    // A status of 0 stands for a request that ended without an error and without a written status,
    // as when the empty routes reach the end of the chain.
    int wantStatus;  // of the client's response, or of the handler error
    std::string wantBody;
  };
  // All rows see the same 404 with the body "missing". In the "first matching entry" row, 404
  // falls in class 4, so the status becomes 410 and the search stops before the entry with 200.
  // The text "42" parses as a number but lies below 100, so it ends as a 500 error with no body,
  // just like "abc".
  const Case cases[] = {
      {"no entry matches: the response goes through", R"([{"match":{"status_code":[5]},"status_code":200}])", 404,
       "missing"},
      {"replace_status keeps the body", R"([{"match":{"status_code":[404]},"status_code":200}])", 200, "missing"},
      {"first matching entry wins", R"([{"match":{"status_code":[4]},"status_code":410},{"status_code":200}])", 410,
       "missing"},
      {"status from a placeholder", R"([{"status_code":"{http.reverse_proxy.header.X-Code}"}])", 451, "missing"},
      {"status zero keeps the upstream's", R"([{"status_code":"0"}])", 404, "missing"},
      {"status that is no number", R"([{"status_code":"abc"}])", 500, ""},
      {"status out of range is refused, not written", R"([{"status_code":"42"}])", 500, ""},
      {"copy_response with the upstream's status",
       R"([{"routes":[{"handle":[{"handler":"copy_response","status_code":"{http.reverse_proxy.status_code}"}]}]}])",
       404, "missing"},
      {"copy_response with another status",
       R"([{"match":{"headers":{"X-Code":["451"]}},"routes":[{"handle":[{"handler":"copy_response","status_code":503}]}]}])",
       503, "missing"},
      {"copy_response status that is no number",
       R"([{"routes":[{"handle":[{"handler":"copy_response","status_code":"abc"}]}]}])", 500, ""},
      {"copy_response status out of range",
       R"([{"routes":[{"handle":[{"handler":"copy_response","status_code":"1000"}]}]}])", 500, ""},
      {"routes that write nothing fall through to next", R"([{"routes":[]}])", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedTransport t;
    t.status = 404;
    // X-Code serves two rows: the placeholder that turns the status into 451, and the header
    // matcher in front of copy_response 503.
    t.header = {{"X-Code", "451"}, {"Content-Type", "text/plain"}};
    t.body = "missing";
    Proxy p(c.handleResponse, t);
    std::unique_ptr<Served> s = p.serve();
    EXPECT_EQ(statusOf(*s), c.wantStatus) << s->err.message();
    EXPECT_EQ(s->w.body, c.wantBody);
    EXPECT_FALSE(s->w.aborted);
  }
}

TEST(HandleResponse, PlaceholdersOfTheRoundTrip) {
  // Repeated fields join in their order; the dial's parts come from the
  // address parsed once at provisioning.
  scriptedTransport t;
  // The empty last value still takes its place in the join, which is why the expected text has a
  // comma after b.
  t.header = {{"X-Multi", "a"}, {"X-Code", "451"}, {"X-Multi", "b"}, {"X-Multi", ""}};
  Proxy p(R"([{"routes":[{"handle":[{"handler":"static_response","body":)"
          R"("{http.reverse_proxy.header.X-Multi}|{http.reverse_proxy.header.X-Code}|)"
          R"({http.reverse_proxy.upstream.hostport}|{http.reverse_proxy.upstream.port}|{http.reverse_proxy.upstream.address}"}]}]}])",
          t);
  std::unique_ptr<Served> s = p.serve();
  EXPECT_EQ(statusOf(*s), 200) << s->err.message();
  EXPECT_EQ(s->w.body, "a,b,|451|127.0.0.1:9|9|tcp/127.0.0.1:9");
}

// Three retries are allowed and the request is a GET, so a plain transport error would be tried
// again. One call shows that the mark put on errors raised after the upstream answered stops the
// loop, and that the 500 is still found beneath it.
TEST(HandleResponse, RouteErrorsAreNotRetried) {
  scriptedTransport t;
  t.status = 502;
  Proxy p(R"([{"routes":[{"handle":[{"handler":"copy_response","status_code":"bad"}]}]}])", t,
          R"(,"load_balancing":{"retries":3})");
  std::unique_ptr<Served> s = p.serve();
  EXPECT_EQ(statusOf(*s), 500);
  EXPECT_EQ(t.calls, 1);
}

TEST(CopyResponseHeaders, CopiesHeldFields) {
  struct Case {
    std::string name;
    std::string settings;
    std::string want;  // the client's header
  };
  const Case cases[] = {
      {"include compares canonical names", R"("include":["x-custom"])", "Set-Cookie: preset\nX-Custom: a\nX-Custom: b"},
      {"hop-by-hop fields and the length never go, even when included",
       R"("include":["connection","keep-alive","x-hop","content-length"])",
       "Set-Cookie: preset"},
      {"exclude", R"("exclude":["X-Custom","Content-Type"])", "Set-Cookie: preset\nSet-Cookie: s=1"},
      {"no lists: every end-to-end field; earlier values stay first", "",
       "Content-Type: text/plain\nSet-Cookie: preset\nSet-Cookie: s=1\nX-Custom: a\nX-Custom: b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedTransport t;
    t.status = 404;
    // Connection names x-hop, which makes X-Hop a hop-by-hop field for this response although its
    // name is not a standard one.
    t.header = {{"X-Custom", "a"},     {"X-Custom", "b"},          {"Content-Type", "text/plain"},
                {"Set-Cookie", "s=1"}, {"Connection", "x-hop"},    {"X-Hop", "1"},
                {"Keep-Alive", "timeout=5"}, {"Content-Length", "7"}};
    // The comma belongs to the settings, so that the row without lists still gives valid JSON.
    const std::string settings = c.settings.empty() ? "" : "," + c.settings;
    Proxy p(R"([{"routes":[{"handle":[{"handler":"copy_response_headers")" + settings + "}]}]}]", t);
    std::unique_ptr<Served> s = p.serve(true);
    ASSERT_FALSE(s->err) << s->err.message();
    std::vector<std::string> lines;
    for (const lib::http::Header::Field& f : s->w.header.Fields()) lines.push_back(f.name + ": " + f.value);
    // Sorted so that a row does not depend on the order in which different fields are copied.
    std::sort(lines.begin(), lines.end());
    std::string got;
    for (const std::string& l : lines) got += (got.empty() ? "" : "\n") + l;
    EXPECT_EQ(got, c.want);
    // Sorting hides which Set-Cookie came first, so the earlier handler's value is checked
    // separately.
    EXPECT_EQ(s->w.header.Get("Set-Cookie"), "preset");
  }
}

// Without the proxy around them, the request's context holds no handle_response record, so both
// handlers have to refuse with a 500 that names the directive.
TEST(CopyResponse, OutsideHandleResponse) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"handle":[{"handler":"copy_response"}]}])", "copy_response"},
      {R"([{"handle":[{"handler":"copy_response_headers"}]}])", "copy_response_headers"},
  };
  for (const auto& [routesJSON, name] : cases) {
    Generation g;
    RouteList routes = g.Routes(routesJSON);
    std::unique_ptr<Served> s = fernihttp::testing::ServeRoutes(routes, MakeRequest("GET", "/"));
    EXPECT_EQ(statusOf(*s), 500);
    EXPECT_NE(s->err.message().find("cannot use '" + name + "' outside of reverse_proxy's handle_response routes"),
              std::string::npos)
        << s->err.message();
  }
}

TEST(CopyResponseHeaders, BothListsAreRefused) {
  Generation g;
  EXPECT_NE(g.RoutesError(R"([{"handle":[{"handler":"copy_response_headers","include":["A"],"exclude":["B"]}]}])")
                .find("cannot define both 'exclude' and 'include' lists at the same time"),
            std::string::npos);
  // An empty list counts as not given, so it does not clash with include.
  EXPECT_EQ(g.RoutesError(R"([{"handle":[{"handler":"copy_response_headers","include":["A"],"exclude":[]}]}])"), "");
}

TEST(Informational, RelayedBeforeTheFinalResponse) {
  scriptedTransport t;
  // Connection is there to be stripped: the relay removes hop-by-hop fields from an informational
  // response as well.
  t.informational.emplace_back(103, lib::http::Header{{"Link", "</a.css>; rel=preload"}, {"Connection", "close"}});
  t.informational.emplace_back(103, lib::http::Header{{"Link", "</b.js>; rel=preload"}});
  t.header = {{"Content-Type", "text/plain"}};
  t.body = "ok";
  // With no entries the final response takes the plain path, so whatever the relay left in the
  // client's header would show up in it.
  Proxy p("[]", t);
  std::unique_ptr<Served> s = p.serve();
  ASSERT_FALSE(s->err) << s->err.message();
  ASSERT_EQ(s->w.interim, (std::vector<int>{103, 103}));
  // Exactly one Link in each interim response shows that the relay put the saved header back after
  // the first; otherwise the second would carry both.
  EXPECT_EQ(s->w.interim_headers[0].Values("Link"), (std::vector<std::string_view>{"</a.css>; rel=preload"}));
  EXPECT_FALSE(s->w.interim_headers[0].Has("Connection"));
  // Each informational response carries its own fields only; the final
  // response none of them.
  EXPECT_EQ(s->w.interim_headers[1].Values("Link"), (std::vector<std::string_view>{"</b.js>; rel=preload"}));
  EXPECT_EQ(s->w.status, 200);
  EXPECT_FALSE(s->w.header.Has("Link"));
  EXPECT_EQ(s->w.body, "ok");
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
