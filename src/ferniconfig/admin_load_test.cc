/*
 * Tests the content type rules, both handlers and the module registration. A small adapter
 * registered as "loadtest" turns "name=x" into a document for the test app, so a name can be
 * followed from the request body into the running configuration. Handlers run through serve, which
 * folds a written response or a returned error into one Reply. The route tests use a fixture with
 * isolated directories and read the result back through runningName.
 */
#include "ferniconfig/admin_load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ferni/admin_body.h"
#include "ferni/admin_route_test_support.h"
#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/test_dirs.h"
#include "ferniconfig/configadapters.h"
#include "lib/base/format.h"

namespace ferni::ferniconfig {
namespace {

using ferni::testing::ConfigTestApp;
using ferni::testing::MakeRequest;
using ferni::testing::RecordingWriter;
using ferni::testing::RunOnRuntime;
using ferni::testing::StatusOf;

// "name=<value>" becomes a document with the test app named so, plus one
// warning; "fail" fails with a warning that must not reach the client.
class NameAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, const AdapterOptions&) const override {
    AdaptResult r;
    if (body == "fail") {
      r.warnings.push_back(Warning{"", 0, "", "dropped"});
      r.error = Error("no name given");
      return r;
    }
    // Without an equals sign find gives npos, and adding 1 wraps to 0, so the whole body becomes
    // the name.
    std::string_view name = body.substr(body.find('=') + 1);
    r.json = lib::Sprintf(R"({"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"%s"}}})", name);
    r.warnings.push_back(Warning{"Namefile", 1, "name", "written <oddly>"});
    return r;
  }
};
// The comma expression turns the void call into a value, so the registration runs while this
// constant is initialised, before any test starts.
const bool kAdapterRegistered = (RegisterAdapter("loadtest", std::make_shared<NameAdapter>()), true);

// Only the member, without outer braces: /load replies with it as the whole object, /adapt puts it
// in front of "result".
constexpr std::string_view kWarnings =
    R"("warnings":[{"file":"Namefile","line":1,"directive":"name","message":"written \u003coddly\u003e"}])";

struct Reply {
  int status = 0;
  std::string body;  // the error text for a failure
  std::string content_type;
  std::string warnings;  // of an error
};

// Runs the handler's task to its end. A returned error decides the status and the body, and
// whatever the writer recorded is then ignored.
Reply serve(lib::async::Task<Error> (*handler)(lib::http::ResponseWriter&, lib::http::Request&),
            lib::http::Request r) {
  RecordingWriter w;
  Error err = RunOnRuntime(handler(w, r));
  if (err) {
    // Only an APIError can carry warnings; for a plain error the field stays empty.
    const APIError* api = lib::As<APIError>(err);
    return Reply{StatusOf(err), err.message(), "", api ? api->warnings.text() : ""};
  }
  // Status 0 means that the handler set none, which counts as 200.
  return Reply{w.status == 0 ? 200 : w.status, w.body, std::string(w.header.Get("Content-Type")), ""};
}

class AdminLoadRoutes : public testing::IsolatedDirsTest {
 protected:
  void SetUp() override {
    IsolatedDirsTest::SetUp();
  }
  void TearDown() override {
    IsolatedDirsTest::TearDown();
  }
  // Returns the value as JSON text with its newline, so a name x reads as "x" in quotes followed
  // by a line break.
  static std::string runningName() {
    std::string out;
    EXPECT_FALSE(readConfig("/config/apps/admin_api_test/name", &out));
    return out;
  }
};

// Each row starts from the body "name=x". The JSON rows expect it back unchanged although it is
// not JSON, since adaptation does not check such a body. The mixed-case row covers case folding, a
// space before the semicolon, a quoted value and a trailing semicolon at once.
TEST(AdaptByContentType, AdapterComesFromTheSubtype) {
  struct Case {
    std::string_view content_type;
    std::string body;        // after adaptation
    std::string error;       // empty: success
    int status = 0;          // of the error
    size_t warnings = 0;
  } cases[] = {
      {"", "name=x", "", 0, 0},
      {"application/json; charset=utf-8", "name=x", "", 0, 0},
      {"text/json", "name=x", "", 0, 0},
      {"text/loadtest", R"({"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"x"}}})", "", 0, 1},
      {"Text/LoadTest ; charset=\"utf-8\";", R"({"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"x"}}})",
       "", 0, 1},
      {"text/yaml", "", "unrecognized config adapter 'yaml'", 500, 0},
      {"text/", "", "invalid Content-Type: mime: expected token after slash", 400, 0},
      {"/json", "", "invalid Content-Type: mime: no media type", 400, 0},
      {"text/loadtest; charset", "", "invalid Content-Type: mime: invalid media parameter", 400, 0},
      {"text/loadtest; a=1; A=2", "", "invalid Content-Type: mime: duplicate parameter name", 400, 0},
      {"loadtest", "", "malformed Content-Type", 500, 0},
  };
  for (const Case& c : cases) {
    std::string body = "name=x";
    std::vector<Warning> warnings;
    Error err = adaptByContentType(c.content_type, body, &warnings);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.content_type << ": " << err.message();
      EXPECT_EQ(body, c.body) << c.content_type;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.content_type;
      // Called directly, an unknown adapter or a missing slash yields a plain error, seen as 500;
      // through the handlers the same errors become 400.
      EXPECT_EQ(StatusOf(err), c.status) << c.content_type;
    }
    EXPECT_EQ(warnings.size(), c.warnings) << c.content_type;
  }

  // The adapter returns a warning together with its error, and the caller's vector must not
  // receive it.
  std::string body = "fail";
  std::vector<Warning> warnings;
  EXPECT_EQ(adaptByContentType("text/loadtest", body, &warnings).message(),
            "adapting config using loadtest adapter: no name given");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(AdminLoadRoutes, LoadAppliesTheAdaptedDocumentAndPassesWarningsOn) {
  Reply got = serve(handleLoad, MakeRequest("POST", "/load", "name=first", {{"Content-Type", "text/loadtest"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{" + std::string(kWarnings) + "}\n");
  // The load handler sets no content type, even when it writes warnings.
  EXPECT_EQ(got.content_type, "");
  EXPECT_EQ(runningName(), "\"first\"\n");

  // unchanged: not reloaded, still answered with the warnings; forced: reloaded
  const int provisions = ConfigTestApp::Provisions();
  EXPECT_EQ(serve(handleLoad, MakeRequest("POST", "/load", "name=first", {{"Content-Type", "text/loadtest"}})).body,
            "{" + std::string(kWarnings) + "}\n");
  // An equal count shows that the unchanged document did not provision the app again, though the
  // adapter still ran and its warnings were sent.
  EXPECT_EQ(ConfigTestApp::Provisions(), provisions);
  // The same body once more; the Cache-Control header is what forces the reload, seen as exactly
  // one more provisioning.
  EXPECT_EQ(serve(handleLoad, MakeRequest("POST", "/load", "name=first",
                                          {{"Content-Type", "text/loadtest"}, {"Cache-Control", "must-revalidate"}}))
                .status,
            200);
  EXPECT_EQ(ConfigTestApp::Provisions(), provisions + 1);

  // JSON, with or without a Content-Type, is applied as it is: no body in the reply
  for (std::string_view type : {"application/json", ""}) {
    // The content type doubles as the app name, so each pass loads a different document and the
    // name read back proves that it was applied. The second pass uses an empty name.
    std::string doc = lib::Sprintf(R"({"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"%s"}}})", type);
    Reply json = serve(handleLoad, MakeRequest("POST", "/load", doc, {{"Content-Type", type}}));
    EXPECT_EQ(json.status, 200) << type << ": " << json.body;
    EXPECT_EQ(json.body, "");
    EXPECT_EQ(runningName(), lib::Sprintf("\"%s\"\n", type));
  }
}

TEST_F(AdminLoadRoutes, FailedLoadKeepsTheRunningConfiguration) {
  // Sets the baseline that the failed loads below must leave running.
  ASSERT_EQ(serve(handleLoad, MakeRequest("POST", "/load", "name=good", {{"Content-Type", "text/loadtest"}})).status,
            200);

  // The "fail" member makes the test app refuse while it is being provisioned, so the document is
  // valid JSON and the error comes from deep inside the load.
  const std::string bad = R"({"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"bad","fail":true}}})";
  Reply refused = serve(handleLoad, MakeRequest("POST", "/load", bad));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "loading config: loading new config: loading admin_api_test app module: provision admin_api_test: "
            "provisioning refused");
  EXPECT_EQ(runningName(), "\"good\"\n");

  // A JSON media type skips adaptation, so the broken text is first noticed by Load, hence the
  // "loading config" prefix.
  Reply not_json = serve(handleLoad, MakeRequest("POST", "/load", "{nope", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with("loading config: decoding request body: ")) << not_json.body;
  EXPECT_EQ(runningName(), "\"good\"\n");

  Reply adapter_failed = serve(handleLoad, MakeRequest("POST", "/load", "fail", {{"Content-Type", "text/loadtest"}}));
  EXPECT_EQ(adapter_failed.status, 400);
  // The adapter did give a warning, but it was dropped with the failed adaptation.
  EXPECT_EQ(adapter_failed.warnings, "");
}

TEST_F(AdminLoadRoutes, LoadFailureCarriesTheAdapterWarnings) {
  // the adapter's document names a module that is not registered
  class UnknownApp final : public Adapter {
   public:
    // Ignores its input, so the "x" sent below is only a filler.
    AdaptResult Adapt(std::string_view, const AdapterOptions&) const override {
      return AdaptResult{R"({"admin":{"disabled":true},"apps":{"no_such_app":{}}})", {Warning{"f", 2, "", "m"}}, {}};
    }
  };
  // Static, so the registration happens once even if the test body runs again in the same process;
  // registering the name twice would stop it.
  static const bool registered = (RegisterAdapter("loadtest-unknown", std::make_shared<UnknownApp>()), true);
  (void)registered;
  Reply got = serve(handleLoad, MakeRequest("POST", "/load", "x", {{"Content-Type", "text/loadtest-unknown"}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(got.body.starts_with("loading config: ")) << got.body;
  // The empty directive is left out of the encoded warning.
  EXPECT_EQ(got.warnings, R"([{"file":"f","line":2,"message":"m"}])");
}

TEST_F(AdminLoadRoutes, LoadWithoutSourceHeadersClearsTheLastConfigRecord) {
  // Puts a record in place for the two loads to keep or clear.
  SetLastConfig("site.json", "json", nullptr);
  const std::string doc = R"({"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"r"}}})";
  ASSERT_EQ(serve(handleLoad, MakeRequest("POST", "/load", doc,
                                          {{"Ferni-Config-Source-File", "site.json"},
                                           {"Ferni-Config-Source-Adapter", "json"}}))
                .status,
            200);
  // Headers that name the same file and adapter keep the record.
  EXPECT_TRUE(lastConfigMatches("site.json", "json"));
  // The document is the same as before; the absent source headers alone are enough to clear the
  // record.
  ASSERT_EQ(serve(handleLoad, MakeRequest("POST", "/load", doc)).status, 200);
  EXPECT_FALSE(lastConfigMatches("site.json", "json"));
}

TEST_F(AdminLoadRoutes, AdaptReturnsTheDocumentWithoutApplyingIt) {
  // The adapter puts <x> into its document as it is; the escaped form expected below comes from
  // compacting the document into the reply.
  Reply got = serve(handleAdapt, MakeRequest("POST", "/adapt", "name=<x>", {{"Content-Type", "text/loadtest"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.body, "{" + std::string(kWarnings) +
                          R"(,"result":{"admin":{"disabled":true},"apps":{"admin_api_test":{"name":"\u003cx\u003e"}}}})"
                          "\n");
  // No load came before in this test, so an active configuration could only have come from /adapt.
  EXPECT_FALSE(ActiveContext().hasConfig());

  // JSON passes through, compacted; no warnings member
  EXPECT_EQ(serve(handleAdapt, MakeRequest("POST", "/adapt", "{ \"a\" : [1, 2] }")).body,
            "{\"result\":{\"a\":[1,2]}}\n");

  for (std::string_view bad : {"{nope", ""}) {
    // Both bodies pass adaptation as JSON and fail when compacted. That error is returned without
    // a status of its own, so it shows as 500, where /load answers 400 for broken JSON.
    Reply broken = serve(handleAdapt, MakeRequest("POST", "/adapt", std::string(bad), {{"Content-Type", "text/json"}}));
    EXPECT_EQ(broken.status, 500) << bad;
  }
  EXPECT_EQ(serve(handleAdapt, MakeRequest("POST", "/adapt", "x", {{"Content-Type", "text/nothing"}})).status, 400);
}

TEST_F(AdminLoadRoutes, OnlyPostAndBoundedBodies) {
  // Both handlers get the path "/load"; they are called directly and never look at it.
  for (auto handler : {handleLoad, handleAdapt}) {
    Reply got = serve(handler, MakeRequest("GET", "/load"));
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.body, "method not allowed");

    lib::http::Request big = MakeRequest("POST", "/load", "{}");
    // The body is still two bytes long; the declared length, one above the limit, is enough for
    // 413.
    big.content_length = ferni::kMaxAdminRequestBody + 1;
    EXPECT_EQ(serve(handler, std::move(big)).status, 413);
  }
}

TEST(AdminLoadModule, IsAnAdminRouterWithTwoRoutes) {
  Result<ModuleInfo> info = GetModule("admin.api.load");
  ASSERT_TRUE(info) << info.error().message();
  std::shared_ptr<Module> m = info->New();
  // Module and AdminRouter are separate bases of the class, so getting from one to the other takes
  // a dynamic_cast.
  auto* router = dynamic_cast<AdminRouter*>(m.get());
  ASSERT_NE(router, nullptr);
  std::vector<AdminRoute> routes = router->Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Pattern, "/load");
  EXPECT_EQ(routes[1].Pattern, "/adapt");
  // Goes through the registered route's handler object instead of calling handleAdapt. The lambda
  // captures nothing, so it converts to the function pointer that serve takes.
  Reply got = serve(
      [](lib::http::ResponseWriter& w, lib::http::Request& r) -> lib::async::Task<Error> {
        std::shared_ptr<Module> m = GetModule("admin.api.load")->New();
        // The vector from Routes() is a temporary that lives until the awaited call is done, which
        // keeps the handler alive while it runs.
        co_return co_await dynamic_cast<AdminRouter*>(m.get())->Routes()[1].Handler->ServeHTTP(w, r);
      },
      MakeRequest("POST", "/adapt", "{}"));
  EXPECT_EQ(got.body, "{\"result\":{}}\n");
}

}  // namespace
}  // namespace ferni::ferniconfig
