/*
 * Exercises the static_response handler through its JSON form, through served requests and through
 * its directive form. Served cases provision a small route configuration in a Generation, run the
 * compiled chain and then inspect what the recording writer, the request and the returned error
 * hold. Status 0 in the writer means that no final status went out, which tells a refused or
 * aborted response from an implied 200.
 */
#include "modules/fernihttp/staticresp/static_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/errors.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::staticresp {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A status given as the string "404" encodes back as the number 404, while a default object
// encodes as {} because its empty fields are omitted. Decoding is strict, so the unknown key
// status is refused instead of being dropped.
TEST(StaticResponse, JSONForm) {
  Result<ModuleInfo> info = GetModule("http.handlers.static_response");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> m = info->New();
  ASSERT_FALSE(StrictUnmarshalJSON(
      R"({"status_code":"404","headers":{"X-A":["1","2"]},"body":"b","close":true,"abort":true})", *info->type,
      info->record(m.get())));
  const auto& sr = dynamic_cast<const StaticResponse&>(*m);
  EXPECT_EQ(sr.status_code.String(), "404");
  EXPECT_EQ(testing::JSONOf(sr), R"({"status_code":404,"headers":{"X-A":["1","2"]},"body":"b","close":true,"abort":true})");
  EXPECT_EQ(testing::JSONOf(StaticResponse()), "{}");
  EXPECT_EQ(StrictUnmarshalJSON(R"({"status":200})", *info->type, info->record(m.get())).message(),
            R"(json: unknown field "status")");
}

// One static_response handler configured by json, served for a GET of /p.
std::unique_ptr<testing::Served> respond(Generation& g, std::string_view json) {
  // The fragment is bare key and value pairs without braces. The comma is left out for an empty
  // one, since a trailing comma would not be valid JSON.
  RouteList routes = g.Routes(R"([{"handle":[{"handler":"static_response")" +
                              std::string(json.empty() ? "" : ",") + std::string(json) + "}]}]");
  return ServeRoutes(routes, MakeRequest("GET", "/p"));
}

// A body counts as JSON only if it parses: "{not json}" has the right outer characters and still
// gets text/plain, as does the bare "{}". A configured Content-Type value wins over the derived
// one, but an empty list of values counts as not configured.
TEST(StaticResponse, ContentType) {
  struct Case {
    std::string json;
    std::string want;  // "-" for present without a value
  };
  const Case cases[] = {
      {"", "-"},
      {R"("body":"{\"a\":1}")", "application/json"},
      {R"("body":"  [1, 2]\n")", "application/json"},
      {R"("body":"{}")", "text/plain; charset=utf-8"},
      {R"("body":"[1, 2")", "text/plain; charset=utf-8"},
      {R"("body":"{not json}")", "text/plain; charset=utf-8"},
      {R"("body":"hello")", "text/plain; charset=utf-8"},
      {R"("body":"{\"a\":1}","headers":{"Content-Type":["text/csv"]})", "text/csv"},
      {R"("headers":{"content-type":[""]})", "-"},
      {R"("headers":{"Content-Type":[]},"body":"x")", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Generation g;
    auto s = respond(g, c.json);
    SCOPED_TRACE(c.json);
    ASSERT_FALSE(s->err) << s->err.message();
    EXPECT_EQ(s->w.status, 200);
    if (c.want == "-") {
      EXPECT_TRUE(s->w.header.Has("Content-Type"));
      EXPECT_EQ(s->w.header.Get("Content-Type"), "");
    } else {
      EXPECT_EQ(s->w.header.Get("Content-Type"), c.want);
    }
  }
}

TEST(StaticResponse, PlaceholdersStatusAndBody) {
  Generation g;
  auto s = respond(g, R"("status_code":"201","body":"{http.request.method} {no.such}",
                        "headers":{"X-{http.request.method}":["{http.request.method}","{no.such}"]})");
  ASSERT_FALSE(s->err) << s->err.message();
  EXPECT_EQ(s->w.status, 201);
  // Unknown placeholders stay in the body and in header values.
  EXPECT_EQ(s->w.body, "GET {no.such}");
  EXPECT_THAT(s->w.header.Values("X-Get"), ElementsAre("GET", "{no.such}"));
  EXPECT_FALSE(s->unhandled);
}

TEST(StaticResponse, HeadersReplaceWhatTheResponseHad) {
  Generation g;
  RouteList routes = g.Routes(
      R"([{"handle":[{"handler":"static_response","headers":{"X-A":["new"]},"body":"x"}]}])");
  auto chain = CompileRoutes(routes, ChainEndHandler());
  testing::Served s;
  lib::http::Request r = MakeRequest("GET", "/");
  RequestStateHandle st(r);
  // The old values must be on the writer before the chain runs, so this test cannot use respond,
  // which starts with a fresh writer.
  s.w.header.Add("X-A", "old1");
  s.w.header.Add("X-A", "old2");
  s.err = ferni::testing::RunOnRuntime(chain->ServeHTTP(s.w, r));
  ASSERT_FALSE(s.err);
  EXPECT_THAT(s.w.header.Values("X-A"), ElementsAre("new"));
}

// Both an unusable status text and a code the writer refuses end as a HandlerError with status
// 500. The 1000 case fails in RecordingWriter, which accepts 100 to 999; the text cases fail
// earlier, while the number is being parsed.
TEST(StaticResponse, StatusFailures) {
  struct Case {
    std::string json;
    std::string cause;
  };
  const Case cases[] = {
      // Unknown placeholders in the status become empty, which is no number.
      {R"("status_code":"{no.such}","body":"b")", R"(parsing "": invalid syntax)"},
      {R"("status_code":"abc")", R"(parsing "abc": invalid syntax)"},
      {R"("status_code":"99999999999")", "value out of range"},
      // The writer refuses it: a failure, not the 200 a body would imply.
      {R"("status_code":1000,"body":"b")", "invalid WriteHeader code"},
  };
  for (const Case& c : cases) {
    Generation g;
    auto s = respond(g, c.json);
    SCOPED_TRACE(c.json);
    const HandlerError* he = AsHandlerError(s->err);
    ASSERT_NE(he, nullptr) << s->err.message();
    EXPECT_EQ(he->status_code, 500);
    EXPECT_THAT(he->err.message(), HasSubstr(c.cause));
    // Write turns status 0 into 200, so 0 together with an empty body shows that the handler
    // stopped at the failed status and did not go on to write the body.
    EXPECT_EQ(s->w.status, 0);
    EXPECT_EQ(s->w.body, "");
  }
}

// Close marks the request and adds the Connection field while the body still goes out. Abort takes
// precedence over close, status and body, and returns no error.
TEST(StaticResponse, CloseAndAbort) {
  {
    Generation g;
    auto s = respond(g, R"("close":true,"body":"bye")");
    ASSERT_FALSE(s->err);
    EXPECT_TRUE(s->r.close);
    EXPECT_EQ(s->w.header.Get("Connection"), "close");
    EXPECT_EQ(s->w.body, "bye");
  }
  {
    Generation g;
    auto s = respond(g, R"("close":true,"abort":true,"status_code":500,"body":"x")");
    EXPECT_FALSE(s->err) << s->err.message();
    EXPECT_TRUE(s->w.aborted);
    EXPECT_EQ(s->w.status, 0);
    EXPECT_EQ(s->w.body, "");
    EXPECT_FALSE(s->w.header.Has("Connection"));
  }
}

// A writer that cannot abort: the request fails rather than being answered.
TEST(StaticResponse, AbortWithoutAnAborter) {
  StaticResponse sr;
  sr.abort = true;
  // This writer comes from ferni::testing; the one in test_util.h implements Aborter and would
  // accept the abort.
  ferni::testing::RecordingWriter w;
  lib::http::Request r = MakeRequest("GET", "/");
  Handler& end = *ChainEndHandler();
  lib::Error err = ferni::testing::RunOnRuntime(sr.ServeHTTP(w, r, end));
  EXPECT_TRUE(lib::Is(err, lib::http::ErrAbortHandler()));
  EXPECT_EQ(w.status, 0);
}

// The writer copies the header when the 103 arrives, so Link is checked on that copy. Write
// appends, so a body sent with the hints would show up in front of "final".
TEST(StaticResponse, EarlyHintsGoOutFirstThenTheChainContinues) {
  Generation g;
  RouteList routes = g.Routes(R"([
    {"handle":[{"handler":"static_response","status_code":103,"body":"not sent",
                "headers":{"Link":["</style.css>; rel=preload"]}}]},
    {"handle":[{"handler":"static_response","body":"final"}]}])");
  auto s = ServeRoutes(routes, MakeRequest("GET", "/"));
  ASSERT_FALSE(s->err) << s->err.message();
  EXPECT_THAT(s->w.interim, ElementsAre(103));
  ASSERT_EQ(s->w.interim_headers.size(), 1u);
  EXPECT_EQ(s->w.interim_headers[0].Get("Link"), "</style.css>; rel=preload");
  EXPECT_EQ(s->w.status, 200);
  EXPECT_EQ(s->w.body, "final");
}

// A lone argument is a status only with exactly three characters and a value above 0: 404 is one,
// while 4040 and 0404 are too long and 000 is zero, so those become the body. With two arguments
// the first is the body even if it looks like a status, as in "respond 200 404". Abort can be set
// in JSON but not in the directive.
TEST(StaticResponse, Voviridod) {
  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  const Case cases[] = {
      {"respond 404", R"({"status_code":404})"},
      {"respond 4040", R"({"body":"4040"})"},
      {"respond 0404", R"({"body":"0404"})"},
      {"respond 000", R"({"body":"000"})"},
      {"respond hello", R"({"body":"hello"})"},
      {"respond 200 404", R"({"status_code":404,"body":"200"})"},
      {"respond \"{\\\"a\\\":1}\" {http.vars.code}", R"({"status_code":"{http.vars.code}","body":"{\"a\":1}"})"},
      {"respond 200 {\n  body hi\n  close\n}", R"({"status_code":200,"body":"hi","close":true})"},
      {"respond", "wrong argument count or unexpected line ending after 'respond', at Testfile:1"},
      {"respond a b c", "wrong argument count or unexpected line ending after 'c', at Testfile:1"},
      {"respond x {\n  body y\n}", "body already specified, at Testfile:2"},
      {"respond 200 {\n  body a\n  body b\n}", "body already specified, at Testfile:3"},
      {"respond 200 {\n  body\n}", "wrong argument count or unexpected line ending after 'body', at Testfile:2"},
      {"respond 200 {\n  body a b\n}", "wrong argument count or unexpected line ending after 'a', at Testfile:2"},
      {"respond 200 {\n  close\n  close\n}", "close already specified, at Testfile:3"},
      {"respond 200 {\n  abort\n}", "unrecognized subdirective 'abort', at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    StaticResponse sr;
    lib::Error err = sr.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(sr), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::staticresp
