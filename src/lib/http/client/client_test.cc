/*
 * Runs the HTTP client against a loopback server and checks redirects, timeouts, body limits and
 * errors, then checks reference resolution without any network. Redirecting() supplies the
 * server's answers by path, Send() turns one exchange into a Got, and the tests compare its
 * fields. Coroutines run on a ClientLoop, whose Run() hands control back to the test between
 * batches. Clients and their transport live in an inner scope, so they are gone before
 * loop.Drain() runs what their closing left queued.
 */
#include "lib/http/client/client.h"

#include <gtest/gtest.h>

#include "lib/async/timer.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/test_util.h"

namespace ferni::lib::http {
namespace {

using namespace std::chrono_literals;
using testing::ClientLoop;
using testing::Handle;
using testing::TestServer;

// Picks the answer by path alone. A path without a branch of its own reaches the last one, which
// echoes the request, so redirect targets such as /next and plain paths such as /echo both report
// what the server received.
ServerOptions Redirecting() {
  ServerOptions o;
  o.handler = Handle([](ResponseWriter& w, Request& r) -> async::Task<void> {
    std::string body;
    (void)co_await ReadAll(*r.body, body);
    const std::string& p = r.url.path;
    if (p == "/found") {
      // A relative target: resolved against /found it becomes /next?from=found. The 307 branch
      // uses an absolute path instead, so both forms are covered.
      w.Header().Set("Location", "next?from=found");
      co_await w.WriteHeader(302);
    } else if (p == "/temporary") {
      w.Header().Set("Location", "/next");
      co_await w.WriteHeader(307);
    } else if (p == "/loop") {
      w.Header().Set("Location", "/loop");
      co_await w.WriteHeader(301);
    } else if (p == "/slow") {
      (void)co_await async::Sleep(async::Background(), 2s);
    } else if (p == "/big") {
      // The size matters to the limit test, which reads these 1000 bytes once with a limit of 999
      // and once with 1000.
      co_await w.WriteString(std::string(1000, 'b'));
    } else {
      // The method also goes into a header because a HEAD response carries no body in which to
      // read it.
      w.Header().Set("X-Method", r.method);
      w.Header().Set("X-Referer", std::string(r.header.Get("Referer")));
      w.Header().Set("X-Auth", std::string(r.header.Get("Authorization")));
      co_await w.WriteString(r.method + " " + r.request_uri + " " + body);
    }
  });
  return o;
}

// err holds either a failed Do() or a failed body read. In the second case status, header and
// final_url are already filled in.
struct Got {
  Error err;
  int status = 0;
  std::string body;
  Header header;
  std::string final_url;
};

async::Task<Got> Send(Client& c, Request& req, int64_t limit = -1) {
  Got g;
  Result<ResponsePtr> resp = co_await c.Do(req);
  if (!resp.ok()) {
    g.err = resp.error();
    co_return g;
  }
  g.status = (*resp)->status_code;
  g.header = (*resp)->header;
  // After redirects this is the request that got the final answer, so its URL shows where the
  // chain ended.
  if ((*resp)->request) g.final_url = (*resp)->request->url.String();
  Result<std::string> body = co_await ReadBodyLimited(**resp, limit);
  if (body.ok()) {
    g.body = *body;
  } else {
    g.err = body.error();
  }
  co_return g;
}

TEST(ClientTest, FollowsRedirects) {
  TestServer srv(Redirecting());
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  ClientLoop loop;
  {
    auto transport = std::make_shared<Transport>();
    Client client(ClientOptions{transport, {}, {}});
    loop.Run([&]() -> async::Task<void> {
      // 302 turns a POST into a GET without a body.
      Request post = *NewRequest("POST", base + "/found", BodyFromString("data"));
      // Set by hand to the length of "data"; the PUT below does the same for its single byte.
      post.content_length = 4;
      post.header.Set("Authorization", "Bearer x");
      Got g = co_await Send(client, post);
      EXPECT_TRUE(g.err.ok()) << g.err.message();
      // The trailing space is the echo's separator before a body that is now empty.
      EXPECT_EQ(g.body, "GET /next?from=found ");
      EXPECT_EQ(g.final_url, base + "/next?from=found");
      EXPECT_EQ(g.header.Get("X-Referer"), base + "/found");
      EXPECT_EQ(g.header.Get("X-Auth"), "Bearer x");  // same host

      // 307 keeps the method; with a body it is not followed.
      Request head = *NewRequest("HEAD", base + "/temporary");
      Got gh = co_await Send(client, head);
      EXPECT_EQ(gh.status, 200);
      EXPECT_EQ(gh.header.Get("X-Method"), "HEAD");
      Request put = *NewRequest("PUT", base + "/temporary", BodyFromString("x"));
      put.content_length = 1;
      Got gp = co_await Send(client, put);
      EXPECT_EQ(gp.status, 307);

      Request loop_req = *NewRequest("GET", base + "/loop");
      Got gl = co_await Send(client, loop_req);
      // /loop points at itself, so only the redirect count can end the chain.
      EXPECT_EQ(gl.err.message(), "Get \"" + base + "/loop\": stopped after 10 redirects");
    });
    // A policy that keeps the redirect itself.
    Client keep(ClientOptions{transport, {}, [](const Request&, const std::vector<const Request*>&) {
                                // This sentinel makes Do() succeed with the 302 itself rather than
                                // fail or go on to the target.
                                return ErrUseLastResponse();
                              }});
    loop.Run([&]() -> async::Task<void> {
      Request r = *NewRequest("GET", base + "/found");
      Got g = co_await Send(keep, r);
      EXPECT_EQ(g.status, 302);
      EXPECT_EQ(g.header.Get("Location"), "next?from=found");
    });
  }
  loop.Drain();
}

TEST(ClientTest, TimeoutsLimitsAndErrors) {
  TestServer srv(Redirecting());
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  ClientLoop loop;
  {
    auto transport = std::make_shared<Transport>();
    // The first request uses up the whole 100 ms, since /slow sleeps for 2 s. Later requests on
    // the same client are still expected to succeed, so the limit has to count per request.
    Client client(ClientOptions{transport, kMillisecond * 100, {}});
    loop.Run([&]() -> async::Task<void> {
      Request slow = *NewRequest("GET", base + "/slow");
      Got g = co_await Send(client, slow);
      EXPECT_EQ(g.err.message(), "Get \"" + base + "/slow\": context deadline exceeded (client timeout exceeded "
                                 "while awaiting headers)");
      EXPECT_TRUE(Is(g.err, ErrDeadlineExceeded()));

      Request big = *NewRequest("GET", base + "/big");
      // One byte below the body's size, which must fail; the next request shows that a limit equal
      // to the size passes.
      Got gb = co_await Send(client, big, 999);
      EXPECT_EQ(gb.err.message(), "http: response body too large (1000 bytes, limit 999)");
      Request fits = *NewRequest("GET", base + "/big");
      Got gf = co_await Send(client, fits, 1000);
      EXPECT_EQ(gf.body.size(), 1000u);

      auto posted = co_await client.Post(async::Background(), base + "/echo", "application/json", "{}");
      EXPECT_TRUE(posted.ok());
      if (posted.ok()) {
        auto body = co_await ReadBodyLimited(**posted, 100);
        // On failure the error text takes the body's place, so the mismatch report says what went
        // wrong.
        EXPECT_EQ(body.ok() ? *body : body.error().message(), "POST /echo {}");
      }
    });
  }
  loop.Drain();
}

TEST(ClientTest, ResolveReference) {
  const URL base = *ParseURL("http://a/b/c/d;p?q");
  // RFC 3986 section 5.4.
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other/x/../y", "https://other/y"},
  };
  // For "../../../g" the base directory is /b/c/: two steps up reach the root, the third has
  // nothing left to remove, and the result is /g.
  for (auto [ref, want] : cases) {
    Result<URL> got = ResolveReference(base, ref);
    EXPECT_TRUE(got.ok()) << ref;
    // EXPECT_TRUE does not end the test, so this guard keeps a failed result from being
    // dereferenced and lets the other cases run.
    if (got.ok()) {
      EXPECT_EQ(got->String(), want) << ref;
    }
  }
}

}  // namespace
}  // namespace ferni::lib::http
