/*
 * Exercises the invoke handler inside compiled route lists, against a server that holds only named
 * routes. serverWith decodes and provisions those routes, and ServeRoutes then serves a request
 * with that server attached so that invoke can find them by name. The tests cover continuing with
 * the next handler, unknown names, and the nesting limit, which has to stop recursion without
 * limiting how many invocations may follow one another.
 */
#include "modules/fernihttp/invoke/invoke.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::invoke {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;
using ::testing::HasSubstr;

// A server whose named routes are given as a JSON object, provisioned.
std::unique_ptr<Server> serverWith(Generation& g, std::string_view named_routes) {
  // Failures throw because this helper returns a value, which rules out the ASSERT macros of
  // gtest.
  auto s = std::make_unique<Server>();
  if (lib::Error err = lib::json::StrictUnmarshalJSON(named_routes, s->named_routes))
    throw std::runtime_error(err.message());
  // Named routes are provisioned here by hand, since the test sets up no more of the server than
  // this map.
  for (auto& [name, route] : s->named_routes)
    if (lib::Error err = route.Provision(g.ctx(), nullptr)) throw std::runtime_error(err.message());
  return s;
}

TEST(Invoke, JSONForm) {
  Invoke i;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"name":"shared"})", i));
  EXPECT_EQ(i.name, "shared");
  // Encoding gives back the same text, so the name survives a round trip.
  EXPECT_EQ(testing::JSONOf(i), R"({"name":"shared"})");
  EXPECT_TRUE(GetModule("http.handlers.invoke").ok());
}

TEST(Invoke, RunsTheNamedRouteAroundTheNextHandler) {
  Generation g;
  auto server = serverWith(g, R"({
    "answer":{"handle":[{"handler":"static_response","body":"named"}]},
    "posts":{"match":[{"vars":{"{http.request.method}":["POST"]}}],
             "handle":[{"handler":"static_response","body":"posted"}]},
    "tag":{"handle":[{"handler":"vars","tagged":true}]}})");
  // GET stops at "answer", which replies without calling on. For other methods the second route
  // invokes "posts" and then "tag", and the last route replies only if neither of them did.
  RouteList routes = g.Routes(R"([
    {"match":[{"vars":{"{http.request.method}":["GET"]}}],"handle":[{"handler":"invoke","name":"answer"}]},
    {"handle":[{"handler":"invoke","name":"posts"},{"handler":"invoke","name":"tag"}]},
    {"handle":[{"handler":"static_response","body":"next"}]}])");
  EXPECT_EQ(ServeRoutes(routes, MakeRequest("GET", "/"), server.get())->w.body, "named");
  EXPECT_EQ(ServeRoutes(routes, MakeRequest("POST", "/"), server.get())->w.body, "posted");
  // The named route's matchers say no: its handlers are skipped, the chain
  // goes on.
  bool tagged = false;
  // PUT fails the matcher of "posts", so "tag" must still run and set its variable before the last
  // route answers.
  auto s = ServeRoutes(routes, MakeRequest("PUT", "/"), server.get(), [&](lib::http::Request& r) {
    const PlaceholderValue* v = GetVar(r, "tagged");
    tagged = v && v->kind() == PlaceholderValue::Kind::kBool && v->boolean();
    // Nothing of the depth count is left behind.
    EXPECT_EQ(GetVar(r, "invoke.depth"), nullptr);
  });
  ASSERT_FALSE(s->err) << s->err.message();
  EXPECT_EQ(s->w.body, "next");
  EXPECT_TRUE(tagged);
}

TEST(Invoke, UnknownName) {
  Generation g;
  auto server = serverWith(g, "{}");
  RouteList routes = g.Routes(R"([{"handle":[{"handler":"invoke","name":"nope"},
                                             {"handler":"static_response","body":"next"}]}])");
  auto s = ServeRoutes(routes, MakeRequest("GET", "/"), server.get());
  EXPECT_EQ(s->err.message(), "invoke: route 'nope' not found");
  // A missing route is a plain error with no status code attached, unlike the nesting error, which
  // carries 500.
  EXPECT_EQ(AsHandlerError(s->err), nullptr);
  EXPECT_EQ(s->w.body, "");
}

// A route that invokes itself, directly or through another, would recurse
// until the stack runs out.
TEST(Invoke, RecursionIsCut) {
  Generation g;
  auto server = serverWith(g, R"({
    "self":{"handle":[{"handler":"invoke","name":"self"}]},
    "ping":{"handle":[{"handler":"invoke","name":"pong"}]},
    "pong":{"handle":[{"handler":"invoke","name":"ping"}]}})");
  // "ping" and "pong" share one count because it is kept on the request, not per route name.
  // Invocations that see depths 0 to 15 run, and the one that sees 16 is refused.
  for (const char* start : {"self", "ping"}) {
    RouteList routes = g.Routes(R"([{"handle":[{"handler":"invoke","name":")" + std::string(start) + R"("}]}])");
    auto s = ServeRoutes(routes, MakeRequest("GET", "/"), server.get());
    const HandlerError* he = AsHandlerError(s->err);
    ASSERT_NE(he, nullptr) << s->err.message();
    EXPECT_EQ(he->status_code, 500);
    EXPECT_THAT(he->err.message(), HasSubstr("named routes nested more than 16 deep"));
  }
}

// Invocations one after another in a chain are not nested in one another.
TEST(Invoke, ManyInvocationsInOneChain) {
  Generation g;
  auto server = serverWith(g, R"({"count":{"handle":[{"handler":"vars","n":"{http.request.method}"}]}})");
  std::string handlers;
  // With a limit of 16 this makes 48 invocations. Each one hands control to the next at its own
  // outer depth, so all of them see depth 0; a count that only grew would fail at the seventeenth.
  // The trailing comma is completed by the static_response that follows.
  for (int i = 0; i < 3 * kMaxInvokeDepth; ++i) handlers += R"({"handler":"invoke","name":"count"},)";
  RouteList routes = g.Routes(R"([{"handle":[)" + handlers + R"({"handler":"static_response","body":"done"}]}])");
  auto s = ServeRoutes(routes, MakeRequest("GET", "/"), server.get());
  ASSERT_FALSE(s->err) << s->err.message();
  // The last handler is reached only if every invocation before it passed control on.
  EXPECT_EQ(s->w.body, "done");
}

}  // namespace
}  // namespace ferni::fernihttp::invoke
