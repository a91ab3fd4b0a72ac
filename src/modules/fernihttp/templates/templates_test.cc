// The templates handler around an inner handler: what is held back and run,
// what streams, and the headers of the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/handler.h"
#include "lib/http/request.h"
#include "lib/template/template.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/templates/templates.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::templates {
namespace {

using ::testing::HasSubstr;

// What the inner handler sends. An empty content_type sets none of the headers and an empty body
// makes no write, so {"", ""} stands for a handler that returns without touching the writer.
struct Inner {
  std::string content_type;
  std::string body;
  int status = 0;  // 0: none written
};

// The handler's returned error next to everything the fake client received, since a failing test
// has to check both.
struct Outcome {
  lib::Error err;
  testing::FakeWriter w;
};

// Puts t around an inner handler built from `inner` and runs the coroutine to its end before
// returning, so the lambda's reference captures stay valid for the whole run. Nothing is
// provisioned here: t is used as the caller left it.
std::unique_ptr<Outcome> serve(Templates& t, const Inner& inner, std::string method = "GET") {
  auto out = std::make_unique<Outcome>();
  lib::http::Request r;
  r.method = method;
  r.url.path = "/page.html";
  HandlerFunc next([&](lib::http::ResponseWriter& w, lib::http::Request&) -> lib::async::Task<lib::Error> {
    if (!inner.content_type.empty()) {
      w.Header().Set("Content-Type", inner.content_type);
      // These headers and the length below describe the body before it is run. The tests look for
      // them afterwards: they must be gone or recomputed when the body was replaced, and still
      // there when it streamed.
      w.Header().Set("Etag", "\"abc\"");
      w.Header().Set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
      w.Header().Set("Accept-Ranges", "bytes");
      w.Header().Set("Content-Length", std::to_string(inner.body.size()));
    }
    // With status 0 the handler goes straight to writing, or returns, so any status the client
    // sees was supplied further out.
    if (inner.status) co_await w.WriteHeader(inner.status);
    if (!inner.body.empty()) co_await w.WriteString(inner.body);
    co_return lib::Error();
  });
  out->err = testing::Run(t.ServeHTTP(out->w, r, next));
  return out;
}

// Builds a handler without calling Provision, setting mime_types by hand instead.
Templates provisioned(std::optional<std::vector<std::string>> mime = std::nullopt) {
  Templates t;
  t.mime_types = std::move(mime);
  // This asks whether a list was given, not whether it has entries: an empty vector is kept as it
  // is, and only nullopt gets the three types.
  if (!t.mime_types) t.mime_types = std::vector<std::string>{"text/html", "text/plain", "text/markdown"};
  return t;
}

TEST(TemplatesHandler, ExecutesMatchingTypes) {
  Templates t = provisioned();
  auto o = serve(t, {"text/html; charset=utf-8", "{{.Req.Method}} {{.Req.URL.Path}}"});
  ASSERT_FALSE(o->err) << o->err.message();
  // The output is 3 + 1 + 10 = 14 bytes, while the template text was 33. The Content-Length below
  // must therefore have been recomputed rather than passed on from the inner handler.
  EXPECT_EQ(o->w.body, "GET /page.html");
  EXPECT_EQ(o->w.statuses, std::vector<int>{200});
  EXPECT_EQ(o->w.header.Get("Content-Length"), "14");
  for (std::string_view gone : {"Etag", "Last-Modified", "Accept-Ranges"}) EXPECT_FALSE(o->w.header.Has(gone)) << gone;

  // The status plays no part: an error page is a template too.
  o = serve(t, {"text/html", "missing {{.Req.Method}}", 404});
  EXPECT_EQ(o->w.statuses, std::vector<int>{404});
  EXPECT_EQ(o->w.body, "missing GET");
}

TEST(TemplatesHandler, OtherTypesStream) {
  Templates t = provisioned(std::vector<std::string>{"text/html"});
  auto o = serve(t, {"text/plain", "{{.Req.Method}}"});
  ASSERT_FALSE(o->err);
  EXPECT_EQ(o->w.body, "{{.Req.Method}}");
  // The body went out unchanged, so the inner handler's Etag still describes it and has to
  // survive.
  EXPECT_EQ(o->w.header.Get("Etag"), "\"abc\"");

  // An explicit empty list matches nothing.
  Templates none = provisioned(std::vector<std::string>{});
  o = serve(none, {"text/html", "{{x}}"});
  EXPECT_EQ(o->w.body, "{{x}}");
}

TEST(TemplatesHandler, HeadAndEmptyResponses) {
  Templates t = provisioned();
  // The inner handler announces 4 bytes and writes them even for HEAD. That length belongs to the
  // template's text, not to its output, so it must not reach the client.
  auto o = serve(t, {"text/html", "body"}, "HEAD");
  ASSERT_FALSE(o->err);
  EXPECT_FALSE(o->w.header.Has("Content-Length"));

  // A handler that writes nothing at all still ends in a complete answer: status 200 and an
  // explicit length of 0.
  o = serve(t, {"", ""});
  ASSERT_FALSE(o->err);
  EXPECT_EQ(o->w.statuses, std::vector<int>{200});
  EXPECT_EQ(o->w.header.Get("Content-Length"), "0");
  EXPECT_EQ(o->w.body, "");
}

TEST(TemplatesHandler, FailuresCleanTheHeaderAndKeepStatuses) {
  Templates t = provisioned();
  // An if without a condition cannot be run. No status and no byte may have left by then, or the
  // returned 500 could no longer become the response.
  auto o = serve(t, {"text/html", "{{if}}"});
  const HandlerError* he = AsHandlerError(o->err);
  ASSERT_NE(he, nullptr) << o->err.message();
  EXPECT_EQ(he->status_code, 500);
  EXPECT_TRUE(o->w.statuses.empty());
  EXPECT_TRUE(o->w.body.empty());
  for (std::string_view gone : {"Content-Type", "Content-Length", "Etag", "Last-Modified", "Accept-Ranges"})
    EXPECT_FALSE(o->w.header.Has(gone)) << gone;

  // The "x" comes before the failing call, so it shows that output made ahead of an error is
  // dropped. The error keeps the 404 given in the page instead of turning into a 500.
  o = serve(t, {"text/html", "x{{httpError 404}}"});
  he = AsHandlerError(o->err);
  ASSERT_NE(he, nullptr) << o->err.message();
  EXPECT_EQ(he->status_code, 404);
  EXPECT_TRUE(o->w.body.empty());

  // Without a server behind the request there is nothing to include from.
  o = serve(t, {"text/html", "{{httpInclude \"/x\"}}"});
  he = AsHandlerError(o->err);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status_code, 500);
  EXPECT_THAT(o->err.message(), HasSubstr("virtual request"));
}

TEST(TemplatesHandler, BodiesLargerThanATemplateAreNotHeld) {
  Templates t = provisioned();
  const size_t limit = lib::tmpl::Limits{}.max_template_bytes;
  // One byte over the limit, in a type that is on the list. The text holds no template actions, so
  // only its size can be the cause of the failure.
  auto o = serve(t, {"text/plain", std::string(limit + 1, 'x')});
  const HandlerError* he = AsHandlerError(o->err);
  ASSERT_NE(he, nullptr) << o->err.message();
  EXPECT_EQ(he->status_code, 500);
  EXPECT_THAT(o->err.message(), HasSubstr("exceeds the limit"));
  EXPECT_TRUE(o->w.statuses.empty());
  EXPECT_TRUE(o->w.body.empty());
  EXPECT_FALSE(o->w.header.Has("Content-Type"));

  // At the limit it still runs; other types stream whatever their size.
  o = serve(t, {"text/plain", std::string(limit, 'x')});
  ASSERT_FALSE(o->err) << o->err.message();
  EXPECT_EQ(o->w.body.size(), limit);
  // The same limit + 1 bytes pass here because image/png is not on the list and so is never held
  // back.
  o = serve(t, {"image/png", std::string(limit + 1, 'x')});
  ASSERT_FALSE(o->err) << o->err.message();
  EXPECT_EQ(o->w.body.size(), limit + 1);
}

}  // namespace
}  // namespace ferni::fernihttp::templates
