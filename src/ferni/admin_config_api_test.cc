/*
 * Calls the configuration, ID and stop handlers directly with built requests and checks the
 * status, body and headers they leave behind. The fixture loads one small document before each
 * test; serve() runs a handler to its end on the runtime and folds its outcome into a Reply, and
 * get() and change() build on it. The tests act on the running configuration of the process, so
 * steps within a test depend on the ones before them. Reloads are seen through the test app's
 * provision counter, compared with a value read earlier in the same test.
 */
#include "ferni/admin_config_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ferni/admin.h"
#include "ferni/admin_body.h"
#include "ferni/admin_route_test_support.h"
#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/test_dirs.h"
#include "lib/base/format.h"
#include "lib/base/hash.h"

namespace ferni {
namespace {

using testing::ConfigTestApp;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::RunOnRuntime;
using testing::StatusOf;

// Must name the app that document() writes, since the tests append members to it: "/name" reads
// the "name" given in SetUp().
constexpr std::string_view kApp = "/config/apps/admin_api_test";

// What a client of "/config/" sees: the status and the body, or the error
// text for a failure.
struct Reply {
  // 200 also when the handler succeeded without setting a status, as a successful change does.
  int status = 0;
  std::string body;
  // Left empty for a failure, even if the handler had set headers before it failed.
  std::string etag;
};

class ConfigAPI : public testing::IsolatedDirsTest {
 protected:
  // The tests rely on this layout: "name" is "one", and the object with "@id" "r1" is element 0 of
  // two routes and holds two handlers.
  void SetUp() override {
    IsolatedDirsTest::SetUp();
    ASSERT_FALSE(Load(document(R"("name":"one","routes":[{"@id":"r1","handle":[{"h":1},{"h":2}]},{"n":2}])"), false));
  }
  void TearDown() override {
    IsolatedDirsTest::TearDown();
  }
  // Takes the members of the app object without the surrounding braces, so an empty argument still
  // gives a valid document.
  static std::string document(std::string_view app) {
    return lib::Sprintf(R"({"admin":{"disabled":true},"apps":{"admin_api_test":{%s}}})", app);
  }

  // The request is taken by value, so a handler that rewrites its path does not alter the caller's
  // copy. Handlers hold references to both the request and the writer, which stay alive here
  // because RunOnRuntime() returns the finished result.
  static Reply serve(lib::http::Request r, lib::async::Task<Error> (*handler)(lib::http::ResponseWriter&,
                                                                              lib::http::Request&) = handleConfig) {
    RecordingWriter w;
    Error err = RunOnRuntime(handler(w, r));
    if (err) return Reply{StatusOf(err), err.message(), ""};
    return Reply{w.status == 0 ? 200 : w.status, w.body, std::string(w.header.Get("Etag"))};
  }
  static Reply get(std::string_view path) { return serve(MakeRequest("GET", path)); }
  // A list passed as fields replaces the default rather than adding to it: {} sends no
  // Content-Type at all, and a test that adds If-Match must repeat the JSON type.
  static Reply change(std::string_view method, std::string_view path, std::string body,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {
                          {"Content-Type", "application/json"}}) {
    return serve(MakeRequest(method, path, std::move(body), fields));
  }

};

TEST_F(ConfigAPI, GetAnswersJSONWithAnETagOfPathAndHash) {
  // Uses a writer of its own because a Reply does not carry the Content-Type.
  RecordingWriter w;
  lib::http::Request r = MakeRequest("GET", std::string(kApp) + "/name");
  ASSERT_FALSE(RunOnRuntime(handleConfig(w, r)));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "\"one\"\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  // The hash covers the body as sent, including the newline after the value; a hash of the bare
  // value would not match.
  EXPECT_EQ(w.header.Get("Etag"),
            lib::Sprintf("\"%s/name %016x\"", kApp, static_cast<unsigned long long>(lib::XXHash64("\"one\"\n"))));

  // A missing last element reads as null, while a missing element on the way to it is an error.
  EXPECT_EQ(get("/config/apps/missing").body, "null\n");
  Reply bad = get("/config/apps/none/x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid traversal path at: config/apps/none/x");

  // With no configuration running, the root reads as null instead of failing.
  ASSERT_FALSE(Stop());
  EXPECT_EQ(get("/config/").body, "null\n");
}

// The cases run in order on one document, so moving one changes what later ones find. PUT creates
// and refuses an existing key, PATCH replaces and refuses a missing one, and POST to "/..."
// appends the elements of an array one by one.
TEST_F(ConfigAPI, ChangesByPath) {
  const std::string app(kApp);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {"PUT", app + "/data/a/b", "1", 200, ""},  // creates the intermediate objects
      {"PUT", app + "/data/a/b", "2", 409, "[" + app + "/data/a/b] key already exists: b"},
      {"PATCH", app + "/data/a/b", "3", 200, ""},
      {"PATCH", app + "/data/a/c", "3", 404, "[" + app + "/data/a/c] key does not exist: c"},
      {"DELETE", app + "/data/a/c", "", 404, "[" + app + "/data/a/c] key does not exist: c"},
      {"POST", app + "/routes/...", R"([{"n":3},{"n":4}])", 200, ""},
      {"POST", app + "/routes/...", "5", 500, "final element is not an array"},
      {"PUT", app + "/routes/4", R"({"n":"end"})", 200, ""},  // index == length appends
      {"PUT", app + "/routes/9", "1", 500, "[" + app + "/routes/9] array index out of bounds: 9"},
      {"PATCH", app + "/routes/01", "1", 500,
       "[" + app + "/routes/01] invalid array index '01': non-canonical array index"},
      {"DELETE", app + "/routes/1", "", 200, ""},
      {"PUT", "/config/", "{}", 409, "[/config/] key already exists: config"},
      {"PATCH", app + "/name", "{bad", 500, ""},
  };
  for (const Case& c : cases) {
    Reply got = change(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << ": " << got.body;
    // The "{bad" case leaves its text empty although it fails; only the start of that message is
    // checked, after the loop.
    if (!c.error.empty()) {
      EXPECT_EQ(got.body, c.error) << c.method << " " << c.path;
    }
    if (c.status == 200) {
      EXPECT_EQ(got.body, "");
    }
  }
  // PUT stored 1, the second PUT was refused and PATCH stored 3; the refused cases left no "c"
  // behind.
  EXPECT_EQ(get(app + "/data").body, "{\"a\":{\"b\":3}}\n");
  // Two routes grew to four with the POST, index 4 appended a fifth, and deleting index 1 removed
  // {"n":2}, which leaves four.
  EXPECT_EQ(get(app + "/routes").body,
            R"([{"@id":"r1","handle":[{"h":1},{"h":2}]},{"n":3},{"n":4},{"n":"end"}])"
            "\n");
  EXPECT_TRUE(change("PATCH", app + "/name", "{bad").body.starts_with("decoding request body: "));
}

TEST_F(ConfigAPI, MethodsAndContentTypes) {
  // Method names are compared with case, so "get" is refused like an unsupported method.
  for (std::string_view method : {"get", "HEAD", "OPTIONS", "TRACE"}) {
    Reply got = serve(MakeRequest(method, kApp));
    EXPECT_EQ(got.status, 405) << method;
    EXPECT_EQ(got.body, lib::Sprintf("method %s not allowed", method));
  }
  Reply plain = change("PUT", std::string(kApp) + "/data", "1", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "unacceptable content-type: text/plain; 'application/json' required");
  EXPECT_EQ(change("PUT", std::string(kApp) + "/data", "1", {}).status, 400);
  // any type that names JSON will do; a DELETE needs none and its body is not read
  EXPECT_EQ(change("PUT", std::string(kApp) + "/data", "1", {{"Content-Type", "text/json; charset=utf-8"}}).status,
            200);
  EXPECT_EQ(change("DELETE", std::string(kApp) + "/data", "not json", {}).status, 200);
  EXPECT_EQ(get(std::string(kApp) + "/data").body, "null\n");
}

TEST_F(ConfigAPI, IfMatchGuardsThePartThatWasRead) {
  const std::string name = std::string(kApp) + "/name";
  const std::string etag = get(name).etag;
  ASSERT_FALSE(etag.empty());
  // This changes the value from "one" to "two", so the tag that was valid here no longer matches
  // in the next request.
  EXPECT_EQ(change("PATCH", name, "\"two\"", {{"Content-Type", "application/json"}, {"If-Match", etag}}).status, 200);
  Reply stale = change("PATCH", name, "\"three\"", {{"Content-Type", "application/json"}, {"If-Match", etag}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, "If-Match header did not match current config hash");

  // a tag of another part stays valid while that part is unchanged
  const std::string routes_etag = get(std::string(kApp) + "/routes").etag;
  // The tag carries its own path, so the routes are hashed and compared although the request edits
  // the name.
  EXPECT_EQ(change("PATCH", name, "\"four\"", {{"Content-Type", "application/json"}, {"If-Match", routes_etag}}).status,
            200);
  EXPECT_EQ(get(name).body, "\"four\"\n");

  // A tag without quotes, an empty one and one with no hash after the path are malformed, which
  // gives 400 and not the 412 of a mismatch.
  for (std::string_view malformed : {"abc", "\"\"", "\"only-a-path\""})
    EXPECT_EQ(change("PATCH", name, "1", {{"Content-Type", "application/json"}, {"If-Match", malformed}}).status, 400)
        << malformed;
}

TEST_F(ConfigAPI, UnchangedDocumentIsNotReloadedUnlessForced) {
  const std::string name = std::string(kApp) + "/name";
  const int before = ConfigTestApp::Provisions();
  EXPECT_EQ(change("PATCH", name, "\"one\"").status, 200);
  EXPECT_EQ(ConfigTestApp::Provisions(), before);
  // "no-cache" does not force a reload; the directive looked for is "must-revalidate", which the
  // next request gives in other case, second in the list and with a trailing space.
  EXPECT_EQ(change("PATCH", name, "\"one\"", {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}})
                .status,
            200);
  EXPECT_EQ(ConfigTestApp::Provisions(), before);
  EXPECT_EQ(change("PATCH", name, "\"one\"",
                   {{"Content-Type", "application/json"}, {"Cache-Control", "no-store, Must-Revalidate "}})
                .status,
            200);
  EXPECT_EQ(ConfigTestApp::Provisions(), before + 1);
}

TEST_F(ConfigAPI, FailedChangeKeepsTheRunningConfiguration) {
  const std::string before = get("/config/").body;
  const int provisions = ConfigTestApp::Provisions();
  // The "fail" member makes the test app refuse to be provisioned, so the error arises while the
  // new document is loading, after the edit itself was accepted.
  Reply got = change("PUT", std::string(kApp) + "/fail", "true");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body,
            "loading new config: loading admin_api_test app module: provision admin_api_test: provisioning refused");
  EXPECT_EQ(get("/config/").body, before);
  EXPECT_EQ(ConfigTestApp::Provisions(), provisions);
  EXPECT_TRUE(ActiveContext().hasConfig());
}

TEST_F(ConfigAPI, SourceHeadersKeepOrClearTheLastConfigRecord) {
  const std::string data = std::string(kApp) + "/data";
  SetLastConfig("/etc/ferni/site.json", "json", nullptr);
  ASSERT_EQ(change("PUT", data, "1",
                   {{"Content-Type", "application/json"},
                    {"Ferni-Config-Source-File", "/etc/ferni/site.json"},
                    {"Ferni-Config-Source-Adapter", "json"}})
                .status,
            200);
  // Both headers name the recorded source, so the record survives the change.
  EXPECT_TRUE(lastConfigMatches("/etc/ferni/site.json", "json"));
  // an unchanged document still counts as a change from this client
  ASSERT_EQ(change("PATCH", data, "1").status, 200);
  EXPECT_FALSE(lastConfigMatches("/etc/ferni/site.json", "json"));
}

TEST_F(ConfigAPI, BodiesAreBounded) {
  // a declared length over the limit is refused before anything is read
  lib::http::Request declared = MakeRequest("POST", "/config/", "{}", {{"Content-Type", "application/json"}});
  // The body itself has two bytes, so only the declared length can cause the refusal.
  declared.content_length = kMaxAdminRequestBody + 1;
  RecordingWriter w;
  Error err = RunOnRuntime(handleConfig(w, declared));
  EXPECT_EQ(StatusOf(err), 413);
  EXPECT_EQ(err.message(), "reading request body: http: request body too large");
  EXPECT_EQ(w.header.Get("Connection"), "close");

  // so is a body of unknown length that turns out longer
  for (int64_t length : {int64_t{-1}, int64_t{4}}) {
    // 64 bytes against a limit of 10: once with the length unknown (-1) and once declared as 4, so
    // a declared length that is too small does not get past the limit.
    lib::http::Request r = MakeRequest("POST", "/config/", std::string(64, ' '));
    r.content_length = length;
    RecordingWriter w2;
    std::string out;
    Error read_err = RunOnRuntime(readAdminRequestBody(w2, r, out, 10));
    EXPECT_EQ(StatusOf(read_err), 413) << length;
    EXPECT_EQ(w2.header.Get("Connection"), "close");
  }
  // Exactly 10 bytes with a limit of 10 are accepted, so the limit is inclusive.
  lib::http::Request fits = MakeRequest("POST", "/config/", "0123456789");
  fits.content_length = -1;
  std::string out;
  EXPECT_FALSE(RunOnRuntime(readAdminRequestBody(w, fits, out, 10)));
  EXPECT_EQ(out, "0123456789");
}

TEST_F(ConfigAPI, IDRouteRewritesThePathAndRedirectsInternally) {
  lib::http::Request r = MakeRequest("GET", "/id/r1/handle/1/");
  RecordingWriter w;
  Error err = RunOnRuntime(handleConfigID(w, r));
  // The redirect comes back as an error value that serves as a signal. The handler has already
  // rewritten r in place, so the same request can then be passed to handleConfig().
  ASSERT_TRUE(err.sameAs(ErrInternalRedirect())) << err.message();
  EXPECT_EQ(r.url.path, std::string(kApp) + "/routes/0/handle/1");
  EXPECT_EQ(serve(r).body, "{\"h\":2}\n");

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/id/", 400, "request path is missing object ID"},
      {"/id", 400, "request path is missing object ID"},
      {"/ids/r1", 400, "malformed object path"},
      {"/id/nope/x", 404, "unknown object ID 'nope'"},
      {"/id/r1/../../../../../stop", 400, "malformed object path"},
  };
  // In the last case "r1" resolves to a path of five segments,
  // "/config/apps/admin_api_test/routes/0"; the five ".." remove them all and leave "/stop", which
  // is outside the configuration tree.
  for (const Case& c : cases) {
    Reply got = serve(MakeRequest("GET", c.path), handleConfigID);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.error) << c.path;
  }
}

// No POST is sent, because the handler would then go on to end the process that runs the tests.
TEST_F(ConfigAPI, StopAllowsOnlyPost) {
  for (std::string_view method : {"GET", "PUT", "OPTIONS"}) {
    Reply got = serve(MakeRequest(method, "/stop"), handleStop);
    EXPECT_EQ(got.status, 405) << method;
    EXPECT_EQ(got.body, "method not allowed");
  }
}

}  // namespace
}  // namespace ferni
