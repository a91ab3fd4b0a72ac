/*
 * Checks the error handler from three sides: its JSON form, its effect in a running route list,
 * and its config syntax. The last two walk tables of cases, each built from fresh objects so that
 * no case affects the next.
 */
#include "modules/fernihttp/staticresp/static_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::staticresp {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(StaticError, JSONForm) {
  Result<ModuleInfo> info = GetModule("http.handlers.error");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> m = info->New();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"error":"no","status_code":403})", *info->type, info->record(m.get())));
  // The status is held as text but is written back as a number, as it was read.
  EXPECT_EQ(testing::JSONOf(dynamic_cast<const StaticError&>(*m)), R"({"error":"no","status_code":403})");
  EXPECT_EQ(testing::JSONOf(StaticError()), "{}");
}

// Fails the chain with a handler error and never writes or goes on.
TEST(StaticError, FailsTheChain) {
  struct Case {
    std::string json;
    int status;
    std::string cause;  // a part of the cause's text
  };
  const Case cases[] = {
      {"", 500, ""},
      {R"("error":"denied {http.request.method} {no.such}","status_code":"403")", 403, "denied GET {no.such}"},
      {R"("error":"gone","status_code":"4{no.such}10")", 410, "gone"},
      {R"("status_code":"forbidden")", 500, R"(parsing "forbidden": invalid syntax)"},
      // Statuses no response can carry fail as such instead.
      {R"("error":"x","status_code":1000)", 500, R"(invalid status code 1000 for error "x")"},
      {R"("status_code":"0")", 500, R"(invalid status code 0 for error "")"},
  };
  for (const Case& c : cases) {
    Generation g;
    // The comma is added only when the case has fields, to keep the JSON valid. The second route
    // would write "after" if the chain went on, so the empty body checked below shows that it
    // stopped.
    RouteList routes = g.Routes(R"([{"handle":[{"handler":"error")" + std::string(c.json.empty() ? "" : ",") +
                                c.json + R"(}]},{"handle":[{"handler":"static_response","body":"after"}]}])");
    auto s = ServeRoutes(routes, MakeRequest("GET", "/"));
    SCOPED_TRACE(c.json);
    const HandlerError* he = OwnHandlerError(s->err);
    // An assertion, not an expectation, because the lines below dereference he.
    ASSERT_NE(he, nullptr) << s->err.message();
    EXPECT_EQ(he->status_code, c.status);
    EXPECT_EQ(he->id.size(), 9u);
    EXPECT_THAT(he->Trace(), MatchesRegex(".*StaticError::ServeHTTP \\(static_error.cc:[0-9]+\\)"));
    EXPECT_THAT(he->err.message(), HasSubstr(c.cause));
    // Zero means that no header was written: the status exists only in the returned error.
    EXPECT_EQ(s->w.status, 0);
    EXPECT_EQ(s->w.body, "");
    EXPECT_FALSE(s->unhandled);
  }
}

TEST(StaticError, Voviridod) {
  struct Case {
    std::string text;
    // A successful parse is compared as JSON and a failed one by its message. "4030" ends up as
    // the message because only a three-character positive number is taken for a status.
    std::string want;  // JSON, or the error
  };
  const Case cases[] = {
      {"error 403", R"({"status_code":403})"},
      {"error denied", R"({"error":"denied"})"},
      {"error 4030", R"({"error":"4030"})"},
      {"error \"not here\" 404", R"({"error":"not here","status_code":404})"},
      {"error 404 {\n  message gone\n}", R"({"error":"gone","status_code":404})"},
      {"error", "wrong argument count or unexpected line ending after 'error', at Testfile:1"},
      {"error a b c", "wrong argument count or unexpected line ending after 'c', at Testfile:1"},
      {"error x {\n  message y\n}", "message already specified, at Testfile:2"},
      {"error 500 {\n  message\n}", "wrong argument count or unexpected line ending after 'message', at Testfile:2"},
      {"error 500 {\n  status 404\n}", "unrecognized subdirective 'status', at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    StaticError se;
    lib::Error err = se.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(se), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::staticresp
