// The admin endpoint's configuration routes served on loopback and driven
// with curl, as an operator would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ferni/admin_body.h"
#include "ferni/admin_route_test_support.h"
#include "ferni/admin_server.h"
#include "ferni/exit.h"
#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferniconfig/configadapters.h"
#include "lib/async/test_util.h"
#include "lib/base/format.h"
#include "lib/net/test_util.h"

namespace ferni::ferniconfig {
namespace {

// "<name>" becomes a document that keeps the admin endpoint at the address
// the test chose and names the test app so.
class CurlTestAdapter final : public Adapter {
 public:
  // The body goes into the JSON unescaped, so the tests send plain words such as "second". The
  // fixed warning lets them check that warnings reach the reply.
  AdaptResult Adapt(std::string_view body, const AdapterOptions&) const override {
    return AdaptResult{lib::Sprintf(R"({"admin":{"listen":"%s"},"apps":{"admin_api_test":{"name":"%s"}}})",
                                    listen(), body),
                       {Warning{"Curlfile", 1, "", "checked"}},
                       {}};
  }
  // Static because the adapter is registered once, before any test has chosen its port; SetUp then
  // writes each test's address here.
  static std::string& listen() {
    static std::string l;
    return l;
  }
};
// The comma expression registers the adapter while statics are initialized, before the tests run.
// Requests choose it with the content type text/curltest.
const bool kAdapterRegistered = (RegisterAdapter("curltest", std::make_shared<CurlTestAdapter>()), true);

int freePort() { return lib::net::testing::FreeLoopbackPort(); }

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// quoting is closed, an escaped quote added and the quoting opened again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct CurlReply {
  // Stays 0 when curl printed no complete response head, for example because it could not connect.
  int status = 0;
  std::string headers;  // as received, lower-cased names not assumed
  std::string body;
  std::string Header(std::string_view name) const {
    std::string lower_headers = headers;
    std::string lower_name(name);
    for (char& c : lower_headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading newline ties the match to the start of a line, so "Type" does not match within
    // "Content-Type". The search runs on lower-cased copies of the same length, so the position
    // also fits the original headers.
    size_t at = lower_headers.find("\n" + lower_name + ":");
    if (at == std::string::npos) return {};
    // Skips the newline, the name and the colon: with the newline at 16 and the name "Etag", the
    // value is looked for from 16 + 4 + 2 = 22. It ends before the next carriage return.
    size_t start = headers.find_first_not_of(' ', at + name.size() + 2);
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

class AdminAPIOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name into it in place.
    char tmpl[] = "/tmp/ferni-curl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    recomputeDirectories();
    port_ = freePort();
    base_ = lib::Sprintf("http://127.0.0.1:%d", port_);
    // Documents made by the adapter must listen where base_ points, or the requests after a /load
    // would not reach the endpoint.
    CurlTestAdapter::listen() = lib::Sprintf("127.0.0.1:%d", port_);
  }
  void TearDown() override {
    Stop();
    // the endpoint outlives configurations: end it with the test
    ferni::Config off;
    off.admin.emplace();
    off.admin->disabled = true;
    ferni::Context ctx;
    (void)replaceLocalAdminServer(off, ctx);
    // the stopping server may be removing its socket file right now, which fails a walk
    // that saw it: try again rather than leave the directory behind
    std::error_code ec;
    for (int attempt = 0; attempt < 3; ++attempt)
      if (std::filesystem::remove_all(dir_, ec), !ec) break;
  }
  // Takes the app's members without their braces: "name":"one" ends up as {"name":"one"} under
  // admin_api_test. Without a listen address the endpoint stays on the test's port.
  std::string document(std::string_view app, std::string_view listen = {}) const {
    std::string addr = listen.empty() ? lib::Sprintf("127.0.0.1:%d", port_) : std::string(listen);
    return lib::Sprintf(R"({"admin":{"listen":"%s"},"apps":{"admin_api_test":{%s}}})", addr, app);
  }

  // curl with these arguments; a body is sent from a file.
  CurlReply curl(std::vector<std::string> args, std::string_view body = {}) {
    // Given a body, curl sends a POST unless -X names another method; without one it sends a GET.
    // The time limit turns a hanging endpoint into a failed check.
    std::string cmd = "curl -s -i --max-time 20";
    if (!body.empty()) {
      std::string file = dir_ + "/body";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before curl reads it.
      std::ofstream(file, std::ios::binary) << body;
      cmd += " --data-binary @" + shellQuote(file);
    }
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    CurlReply r;
    size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    // Keeps the line end of the last header, which Header needs to find where that value stops.
    r.headers = out.substr(0, head_end + 2);
    r.body = out.substr(head_end + 4);
    // The status follows the nine characters of "HTTP/1.1 ", and atoi stops at the space behind
    // it.
    if (r.headers.size() > 9) r.status = std::atoi(r.headers.c_str() + 9);
    return r;
  }

  std::string dir_;
  int port_ = 0;
  std::string base_;
};

TEST_F(AdminAPIOverHTTP, ReadEditAndGuardTheConfiguration) {
  // Load gives an error that is true when something failed, so ASSERT_FALSE means that the
  // configuration was loaded.
  ASSERT_FALSE(Load(document(R"("name":"one","routes":[{"@id":"r1","n":1}])"), false));
  const std::string app = base_ + "/config/apps/admin_api_test";

  CurlReply got = curl({app + "/name"});
  EXPECT_EQ(got.status, 200) << got.headers << got.body;
  EXPECT_EQ(got.body, "\"one\"\n");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  const std::string etag = got.Header("Etag");
  EXPECT_TRUE(etag.starts_with("\"/config/apps/admin_api_test/name ")) << etag;

  // edits by path and by "@id", conditional on the part that was read
  EXPECT_EQ(curl({"-X", "PATCH", "-H", "Content-Type: application/json", "-H", "If-Match: " + etag, app + "/name"},
                 "\"two\"")
                .status,
            200);
  CurlReply stale =
      curl({"-X", "PATCH", "-H", "Content-Type: application/json", "-H", "If-Match: " + etag, app + "/name"}, "\"3\"");
  // The PATCH before changed the value from "one" to "two", so the tag taken from "one" no longer
  // matches and "3" is not written.
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, "{\"error\":\"If-Match header did not match current config hash\"}\n");
  // The path ending in "..." appends the elements of the array, giving routes a second object,
  // {"n":2}, at index 1.
  EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/json", app + "/routes/..."}, R"([{"n":2}])").status,
            200);
  EXPECT_EQ(curl({base_ + "/id/r1/n"}).body, "1\n");
  EXPECT_EQ(curl({"-X", "PATCH", "-H", "Content-Type: application/json", base_ + "/id/r1/n"}, "10").status, 200);
  // Index 1 is the object appended above; what remains is r1, whose n was patched from 1 to 10.
  EXPECT_EQ(curl({"-X", "DELETE", app + "/routes/1"}).status, 200);
  EXPECT_EQ(curl({app + "/routes"}).body, "[{\"@id\":\"r1\",\"n\":10}]\n");
  EXPECT_EQ(curl({base_ + "/id/nope"}).body, "{\"error\":\"unknown object ID 'nope'\"}\n");

  // bad input answers with a JSON error and changes nothing
  CurlReply bad = curl({"-X", "PUT", "-H", "Content-Type: application/json", app + "/data"}, "{oops");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("{\"error\":\"decoding request body: ")) << bad.body;
  EXPECT_EQ(curl({"-X", "PUT", "-H", "Content-Type: text/plain", app + "/data"}, "1").status, 400);
  EXPECT_EQ(curl({"-X", "OPTIONS", app}).status, 405);
  // Still "two": neither the stale PATCH nor the refused requests touched the name.
  EXPECT_EQ(curl({app + "/name"}).body, "\"two\"\n");

  // requests that do not come from the endpoint's own origin are refused
  CurlReply forged_host = curl({"-H", lib::Sprintf("Host: evil.example:%d", port_), app});
  EXPECT_EQ(forged_host.status, 403);
  EXPECT_EQ(forged_host.body, lib::Sprintf("{\"error\":\"host not allowed: evil.example:%d\"}\n", port_));
  CurlReply forged_origin = curl({"-H", "Origin: http://evil.example", app});
  EXPECT_EQ(forged_origin.status, 403);
}

TEST_F(AdminAPIOverHTTP, LoadAndAdaptThroughTheEndpoint) {
  ASSERT_FALSE(Load(document(R"("name":"first")"), false));

  CurlReply adapted = curl({"-H", "Content-Type: text/curltest", base_ + "/adapt"}, "adapted");
  // Unlike /load, whose reply below holds just the warnings, /adapt also returns the adapted
  // document under "result".
  EXPECT_EQ(adapted.status, 200);
  EXPECT_EQ(adapted.body,
            lib::Sprintf(R"({"warnings":[{"file":"Curlfile","line":1,"message":"checked"}],"result":{"admin":{"listen":)"
                         R"("127.0.0.1:%d"},"apps":{"admin_api_test":{"name":"adapted"}}}})"
                         "\n",
                         port_));

  // the load is served by the endpoint that the load itself replaces
  CurlReply loaded = curl({"-H", "Content-Type: text/curltest", base_ + "/load"}, "second");
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.body, R"({"warnings":[{"file":"Curlfile","line":1,"message":"checked"}]})"
                         "\n");
  EXPECT_EQ(curl({base_ + "/config/apps/admin_api_test/name"}).body, "\"second\"\n");

  // The part of the content type after the slash is taken as the adapter's name, and no "yaml"
  // adapter is registered here.
  CurlReply unknown = curl({"-H", "Content-Type: text/yaml", base_ + "/load"}, "a: b");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "{\"error\":\"unrecognized config adapter 'yaml'\"}\n");
  EXPECT_EQ(curl({base_ + "/load"}).status, 405);

  // an oversized body is refused by its declared length, before it is sent
  CurlReply big = curl({"-H", "Content-Type: application/json", "-H", "Expect: 100-continue", "-H",
                        "Content-Length: " + std::to_string(ferni::kMaxAdminRequestBody + 1), "--data-binary", "{}",
                        base_ + "/load"});
  EXPECT_EQ(big.status, 413) << big.headers;
  EXPECT_EQ(curl({base_ + "/config/apps/admin_api_test/name"}).body, "\"second\"\n");
}

TEST_F(AdminAPIOverHTTP, UnixSocketEndpoint) {
  const std::string sock = dir_ + "/admin.sock";
  // The listen address is "unix/" followed by the absolute path of the socket file.
  ASSERT_FALSE(Load(document(R"("name":"unix")", "unix/" + sock), false));
  // curl connects to the socket file; the host in the URL serves only as the Host header.
  CurlReply got = curl({"--unix-socket", sock, "http://localhost/config/apps/admin_api_test/name"});
  EXPECT_EQ(got.status, 200) << got.headers << got.body;
  EXPECT_EQ(got.body, "\"unix\"\n");
  // no Host check on a socket file: any name will do
  EXPECT_EQ(curl({"--unix-socket", sock, "http://anything.example/config/"}).status, 200);
}

TEST_F(AdminAPIOverHTTP, StopRepliesAndEndsTheProcess) {
  ASSERT_FALSE(Load(document(R"("name":"stopping")"), false));
  // Starts at -1 so that the exit code 0 awaited below can only come from a call of the exit
  // function, which here records the code and leaves the test process running.
  std::atomic<int> exit_code{-1};
  setProcessExitFunc([&](int code) { exit_code = code; });

  EXPECT_EQ(curl({base_ + "/stop"}).status, 405);
  CurlReply stopped = curl({"-X", "POST", base_ + "/stop"});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "");
  // The configuration must be gone by the time the reply has arrived, whereas the exit may come a
  // little later and is polled for.
  EXPECT_FALSE(ActiveContext().hasConfig());
  EXPECT_TRUE(lib::async::testing::Eventually([&] { return exit_code.load() == 0; }));

  // The installed function refers to the local exit_code, so it has to be taken out before the
  // test returns.
  setProcessExitFunc(nullptr);
  resetExitForTesting();
}

}  // namespace
}  // namespace ferni::ferniconfig
