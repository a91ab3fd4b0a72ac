/*
 * Checks that the subroute handler runs its nested routes as part of the outer chain and hands
 * failures to its error routes. Configurations are decoded and provisioned by a Generation, then
 * served through a compiled chain whose recorded status, body and error are compared. The cases
 * follow the order of control: nested routes first, then the handlers after the subroute, and on
 * failure the error routes, which may themselves continue to those later handlers.
 */
#include "modules/fernihttp/subroute/subroute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::subroute {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;
using ::testing::HasSubstr;

TEST(Subroute, JSONFormAndProvisionErrors) {
  Result<ModuleInfo> info = GetModule("http.handlers.subroute");
  ASSERT_TRUE(info.ok());
  Subroute sr;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(
      R"({"routes":[{"handle":[{"handler":"error"}]}],"errors":{"routes":[{"terminal":true}]}})", sr));
  EXPECT_EQ(testing::JSONOf(sr),
            R"({"routes":[{"handle":[{"handler":"error"}]}],"errors":{"routes":[{"terminal":true}]}})");
  EXPECT_EQ(testing::JSONOf(Subroute()), "{}");

  Generation g;
  // Provisioning loads handler and matcher modules by name, so an unknown name fails here and not
  // at decoding, and the message tells the nested list and the position in it. Positions start at
  // 0: below, the empty route {} is route 0 and the one with the unknown matcher is route 1.
  EXPECT_THAT(g.RoutesError(R"([{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"nope"}]}]}]}])"),
              HasSubstr("setting up subroutes: route 0: loading handler modules: "));
  EXPECT_THAT(g.RoutesError(R"([{"handle":[{"handler":"subroute",
                                 "errors":{"routes":[{},{"match":[{"nope":{}}]}]}}]}])"),
              HasSubstr("setting up error subroutes: route 1: loading matcher modules: "));
}

// A GET does not match the POST route, runs the vars handler and falls through to the outer
// static_response. A POST is answered inside the subroute, and the exact body "post" shows that
// the outer handler did not add to it.
TEST(Subroute, RunsItsRoutesThenTheOuterChain) {
  Generation g;
  RouteList routes = g.Routes(R"([
    {"handle":[{"handler":"subroute","routes":[
      {"match":[{"vars":{"{http.request.method}":["POST"]}}],"handle":[{"handler":"static_response","body":"post"}]},
      {"handle":[{"handler":"vars","seen":"yes"}]}]}]},
    {"handle":[{"handler":"static_response","body":"outer"}]}])");
  bool seen = false;
  // The variable is read in the callback, because Serve detaches the request state before it
  // returns.
  auto s = ServeRoutes(routes, MakeRequest("GET", "/"), nullptr, [&](lib::http::Request& r) {
    const PlaceholderValue* v = GetVar(r, "seen");
    seen = v && ToString(*v) == "yes";
  });
  ASSERT_FALSE(s->err) << s->err.message();
  EXPECT_EQ(s->w.body, "outer");
  EXPECT_TRUE(seen);
  EXPECT_EQ(ServeRoutes(routes, MakeRequest("POST", "/"))->w.body, "post");
}

// A static_response without a configured status takes over the status of the failure being
// handled, which is why "after" goes out with 404 and "caught 418" with 418. In each case the
// error routes deal with the failure, so the chain returns no error.
TEST(Subroute, ErrorRoutes) {
  struct Case {
    std::string what;
    std::string routes;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a static response in the error routes answers with the failure's status and ends the chain",
       R"([{"handle":[{"handler":"subroute",
            "routes":[{"handle":[{"handler":"error","status_code":404}]}],
            "errors":{"routes":[{"handle":[{"handler":"static_response","status_code":"{http.error.status_code}",
                                            "body":"caught {http.error.status_code}"}]}]}}]},
           {"handle":[{"handler":"static_response","body":"after"}]}])",
       404, "caught 404"},
      {"error routes that go on reach the handlers after the subroute",
       R"([{"handle":[{"handler":"subroute",
            "routes":[{"handle":[{"handler":"error","status_code":404}]}],
            "errors":{"routes":[{"handle":[{"handler":"vars","x":"1"}]}]}}]},
           {"handle":[{"handler":"static_response","body":"after"}]}])",
       404, "after"},
      {"without routes, a later handler's failure runs the error routes",
       R"([{"handle":[{"handler":"subroute",
            "errors":{"routes":[{"handle":[{"handler":"static_response","body":"caught {http.error.status_code}"}]}]}}]},
           {"handle":[{"handler":"error","status_code":418}]}])",
       418, "caught 418"},
      {"a terminal error route ends with the failure's status",
       R"([{"handle":[{"handler":"subroute",
            "routes":[{"handle":[{"handler":"error","status_code":403}]}],
            "errors":{"routes":[{"terminal":true}]}}]},
           {"handle":[{"handler":"static_response","body":"after"}]}])",
       403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Generation g;
    RouteList routes = g.Routes(c.routes);
    auto s = ServeRoutes(routes, MakeRequest("GET", "/"));
    ASSERT_FALSE(s->err) << s->err.message();
    EXPECT_EQ(s->w.status, c.status);
    EXPECT_EQ(s->w.body, c.body);
  }
}

TEST(Subroute, FailuresPassThrough) {
  Generation g;
  // Without error routes the failure is the nested route's own.
  RouteList routes = g.Routes(R"([{"handle":[{"handler":"subroute",
      "routes":[{"handle":[{"handler":"error","status_code":404,"error":"inner"}]}]}]}])");
  auto s = ServeRoutes(routes, MakeRequest("GET", "/"));
  const HandlerError* he = OwnHandlerError(s->err);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status_code, 404);
  EXPECT_EQ(he->err.message(), "inner");

  // A failing error route's error goes back, and the request no longer
  // carries the failure it handled.
  routes = g.Routes(R"([{"handle":[{"handler":"subroute",
      "routes":[{"handle":[{"handler":"error","status_code":404}]}],
      "errors":{"routes":[{"handle":[{"handler":"error","status_code":502,"error":"again"}]}]}}]}])");
  lib::Error chain_error_after;
  // The subroute sets handler_chain_error only while its error routes run and puts the earlier
  // value back even when they fail, so it is empty again here.
  s = ServeRoutes(routes, MakeRequest("GET", "/"), nullptr,
                  [&](lib::http::Request& r) { chain_error_after = StateOf(r)->handler_chain_error; });
  he = OwnHandlerError(s->err);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status_code, 502);
  EXPECT_EQ(he->err.message(), "again");
  EXPECT_FALSE(chain_error_after);
}

}  // namespace
}  // namespace ferni::fernihttp::subroute
