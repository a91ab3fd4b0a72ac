/*
 * Drives HTTPLoader::LoadConfig against servers running in the test process and compares the
 * document or error text that comes back. A test sets the loader's public fields, runs it through
 * load() and turns the outcome into one string with textOf(), so that success and failure compare
 * the same way. ConfigServer answers plain HTTP by path and counts requests, which makes retries
 * visible; TLSConfigServer echoes the name in the client certificate, which shows what the loader
 * presented. The retry tests wait in real time, at least one second for the flaky path and four
 * and a half for the path that keeps failing.
 */
#include "ferniconfig/httploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferniconfig/configadapters.h"
#include "lib/crypto/key_encoding.h"
#include "lib/crypto/test_util.h"
#include "lib/http/client/client_test_util.h"
#include "lib/http/test_util.h"
#include "lib/tls/server_config.h"

namespace ferni::ferniconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace http = lib::http;

// Wraps the body in a JSON string and warns once.
class QuotingAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, const AdapterOptions&) const override {
    AdaptResult r;
    r.json = R"({"adapted":")" + std::string(body) + "\"}";
    r.warnings.push_back(Warning{.file = "loaded", .line = 1, .message = "quoted"});
    return r;
  }
};
// The comma expression registers the adapter during static initialization, before any test runs,
// and yields true just to have a value to store. The name has to match the subtype in
// "text/loadertest", which the Content-Type cases rely on.
const bool kAdapterRegistered = (RegisterAdapter("loadertest", std::make_shared<QuotingAdapter>()), true);

// Answers by path: "/flaky" fails twice with 503, "/down" always fails with
// 500, "/missing" is 404, "/echo" describes the request, "/typed" answers
// with the Content-Type of its query. Counts requests.
class ConfigServer {
 public:
  ConfigServer() : server_(options()) {}
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(path);
  }
  int Requests() const { return requests_; }

 private:
  // The handler captures this, so the object must stay where it was built for as long as server_
  // runs.
  http::ServerOptions options() {
    http::ServerOptions o;
    o.handler = http::testing::Handle([this](http::ResponseWriter& w, http::Request& r) -> lib::async::Task<void> {
      ++requests_;
      const std::string path = r.url.path;
      // The path test comes first, so other paths leave flaky_ alone. Requests one and two make it
      // 1 and 2 and get 503; the third makes it 3, matches no later branch and ends in the final
      // else with the empty apps document.
      if (path == "/flaky" && ++flaky_ <= 2) {
        co_await w.WriteHeader(503);
      } else if (path == "/down") {
        co_await w.WriteHeader(500);
      } else if (path == "/missing") {
        co_await w.WriteHeader(404);
      } else if (path == "/echo") {
        w.Header().Set("Content-Type", "application/json");
        co_await w.WriteString(R"({"method":")" + r.method + R"(","token":")" + std::string(r.header.Get("X-Token")) +
                               "\"}");
      } else if (path == "/typed") {
        // Without a query the answer has no Content-Type at all (not a sniffed one).
        w.Header().SetValues("Content-Type", {});
        // The query arrives percent-encoded: "application%2Fjson" is sent back as the type
        // "application/json". A query that cannot be unescaped gives an empty type.
        if (!r.url.raw_query.empty()) w.Header().Set("Content-Type", http::QueryUnescape(r.url.raw_query).valueOr(""));
        co_await w.WriteString("typed body");
      } else {
        w.Header().Set("Content-Type", "application/json");
        co_await w.WriteString(R"({"apps":{}})");
      }
    });
    return o;
  }

  std::atomic<int> requests_{0};
  std::atomic<int> flaky_{0};
  // Declared after the counters on purpose: members are destroyed in reverse order, so the server
  // goes away before the counters its handler increments.
  http::testing::TestServer server_;
};

struct Loaded {
  Result<std::optional<std::string>> doc = std::optional<std::string>();
  std::chrono::milliseconds took{};
};

// Runs one load in a context of its own and times it. The default argument is evaluated on each
// call, so loads do not share a Config. The clock is read before cancel(), which keeps the
// context's teardown out of the measured time that the retry tests check.
Loaded load(HTTPLoader& loader, std::shared_ptr<Config> cfg = std::make_shared<Config>()) {
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::move(cfg)));
  const auto start = std::chrono::steady_clock::now();
  Loaded out{loader.LoadConfig(ctx)};
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  cancel();
  return out;
}

std::string textOf(const Loaded& l) { return l.doc ? l.doc->value_or("<none>") : "error: " + l.doc.error().message(); }

// Looks the module up by its ID, decodes JSON into it through the registered type information and
// encodes it again. The duration goes in as "2s" and comes out as 2000000000, a count of
// nanoseconds.
TEST(HTTPLoader, RegisteredAndDecoded) {
  Result<ModuleInfo> info = GetModule("ferni.config_loaders.http");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> m = info->New();
  // The call yields an error value, so false means that decoding succeeded.
  ASSERT_FALSE(StrictUnmarshalJSON(
      R"({"method":"POST","url":"http://x/","header":{"A":["1","2"]},"timeout":"2s","adapter":"voviridod",)"
      R"("tls":{"use_server_identity":true,"root_ca_pem_files":["ca.pem"]}})",
      *info->type, info->record(m.get())));
  EXPECT_EQ(*MarshalModule(*m),
            R"({"method":"POST","url":"http://x/","header":{"A":["1","2"]},"timeout":2000000000,)"
            R"("adapter":"voviridod","tls":{"use_server_identity":true,"root_ca_pem_files":["ca.pem"]}})");
  // The instance is held as a Module, so the cast proves that it also implements the loader
  // interface.
  EXPECT_NE(dynamic_cast<ConfigLoader*>(m.get()), nullptr);
}

TEST(HTTPLoader, PlaceholdersInMethodURLAndHeaders) {
  ConfigServer server;
  ::setenv("FERNI_LOADER_TEST_PATH", "echo", 1);
  ::unsetenv("FERNI_LOADER_TEST_UNSET");
  struct Case {
    std::string method, url, token, want;
  };
  // In the first case the path expands to "/echo" because the unknown placeholder vanishes, while
  // the header keeps it and becomes "{unknown}-echo". In the second the variable is unset, so the
  // method expands to nothing and the request goes out as GET.
  const Case cases[] = {
      // An unknown placeholder in the URL becomes empty; in a header it stays.
      {"", server.URL("/{env.FERNI_LOADER_TEST_PATH}{unknown}"), "{unknown}-{env.FERNI_LOADER_TEST_PATH}",
       R"({"method":"GET","token":"{unknown}-echo"})"},
      {"{env.FERNI_LOADER_TEST_UNSET}", server.URL("/echo"), "", R"({"method":"GET","token":""})"},
      {"PUT", server.URL("/echo"), "t", R"({"method":"PUT","token":"t"})"},
  };
  for (const Case& c : cases) {
    HTTPLoader loader;
    loader.method = c.method;
    loader.url = c.url;
    // The key is written in lower case while the server reads "X-Token", so the case also covers
    // header name matching. Without a token no header is set and the server reports an empty
    // string.
    if (!c.token.empty()) loader.header["x-token"] = {c.token};
    EXPECT_EQ(textOf(load(loader)), c.want) << c.method << " " << c.url;
  }
  HTTPLoader bad;
  bad.method = "BAD METHOD";
  bad.url = server.URL("/echo");
  EXPECT_THAT(textOf(load(bad)), HasSubstr("invalid method"));
  // Three requests for the three cases: the invalid method is rejected before anything reaches the
  // server.
  EXPECT_EQ(server.Requests(), 3);
}

// Two 503 answers and one success make three requests with two waits between them; at 500 ms a
// wait that is the 1000 ms lower bound. The 404 adds a single request, which brings the shared
// counter to 4.
TEST(HTTPLoader, ServerErrorsAreRetriedClientErrorsAreNot) {
  ConfigServer server;
  HTTPLoader loader;
  loader.url = server.URL("/flaky");
  Loaded flaky = load(loader);
  EXPECT_EQ(textOf(flaky), R"({"apps":{}})");
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_GE(flaky.took, std::chrono::milliseconds(1000));

  loader.url = server.URL("/missing");
  EXPECT_EQ(textOf(load(loader)), "error: server responded with HTTP 404");
  EXPECT_EQ(server.Requests(), 4);
}

TEST(HTTPLoader, GivesUpAfterTenAttempts) {
  ConfigServer server;
  HTTPLoader loader;
  loader.url = server.URL("/down");
  Loaded down = load(loader);
  EXPECT_EQ(textOf(down), "error: bad response status code from http loader url: 500");
  EXPECT_EQ(server.Requests(), 10);
  // Ten attempts have nine waits between them, and none follows the last attempt, so the least
  // time is 4500 ms.
  EXPECT_GE(down.took, std::chrono::milliseconds(9 * 500));

  // Nothing listening: transport errors are retried the same way, and a
  // cancelled configuration stops the waiting.
  loader.url = "http://127.0.0.1:1/";
  auto [ctx, cancel] = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
  // The thread holds its own copy of cancel and fires it after 200 ms, well before ten attempts
  // with their waits could finish. LoadConfig therefore has to return because of the cancellation.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  Result<std::optional<std::string>> doc = loader.LoadConfig(ctx);
  // Must come before the ASSERT below, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(doc.ok());
  // The cancellation is reported with the context's own error, not with that of the last failed
  // connection.
  EXPECT_EQ(doc.error().message(), ctx.Err().message());
}

TEST(HTTPLoader, AdaptsByAdapterOrContentType) {
  ConfigServer server;
  struct Case {
    std::string adapter, path, want;
  };
  // A named adapter wins over the Content-Type, as the two rows that combine them show. Without a
  // name the subtype selects it, so "text/loadertest" finds the adapter "loadertest". The name
  // "json" means the body is taken as it is, whatever the server calls it.
  const Case cases[] = {
      {"", "/typed", "typed body"},  // no Content-Type: taken as JSON
      {"", "/typed?application%2Fjson", "typed body"},
      {"", "/typed?text%2Floadertest", R"({"adapted":"typed body"})"},
      {"loadertest", "/typed?application%2Fjson", R"({"adapted":"typed body"})"},
      {"json", "/typed?text%2Floadertest", "typed body"},
      {"nosuch", "/typed", "error: "},
  };
  for (const Case& c : cases) {
    HTTPLoader loader;
    loader.url = server.URL(c.path);
    loader.adapter = c.adapter;
    const std::string got = textOf(load(loader));
    // For the unknown adapter just the prefix is compared, so the wording of that error is left
    // open.
    if (c.want == "error: ")
      EXPECT_THAT(got, StartsWith("error: ")) << c.adapter << " " << c.path;
    else
      EXPECT_EQ(got, c.want) << c.adapter << " " << c.path;
  }
}

// An HTTPS config server that reports the client certificate it was shown.
class TLSConfigServer {
 public:
  // Setup failures throw because gtest's ASSERT macros return from the enclosing function and
  // cannot be used in a constructor. The runtime is built first, since serving the listener needs
  // it.
  TLSConfigServer(const lib::crypto::testing::Issued& leaf) : rt_(lib::async::RuntimeOptions{1, 2}) {
    lib::tls::ServerSettings settings;
    settings.certificates = {*lib::tls::CertifiedKey::New({leaf.cert}, leaf.key)};
    // Requests a certificate without insisting on one. A client that sends none still gets an
    // answer, with an empty name, and the case with a certificate but no key depends on that.
    settings.client_auth = lib::tls::ClientAuthType::kRequestClientCert;
    auto cfg = lib::tls::ServerConfig::New(std::move(settings));
    if (!cfg.ok()) throw std::runtime_error(cfg.error().message());
    // Port 0 lets the system choose a free port, so test runs do not collide.
    auto l = http::ListenTCP("127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    http::ServerOptions so;
    so.handler = http::testing::Handle([](http::ResponseWriter& w, http::Request& r) -> lib::async::Task<void> {
      const std::string cn =
          r.tls && !r.tls->peer_certificates.empty() ? r.tls->peer_certificates[0].Subject().common_name : "";
      w.Header().Set("Content-Type", "application/json");
      co_await w.WriteString(R"({"client":")" + cn + "\"}");
    });
    server_ = http::Server::New(std::move(so));
    http::testing::ServeTLS(rt_, server_, listener_.get(), *cfg);
    const std::string& a = listener_->Addr().address;
    port_ = std::stoi(a.substr(a.rfind(':') + 1));
  }
  // The server and its listener are closed while the runtime can still run their tasks; then the
  // runtime is stopped and its threads are joined, before the members are destroyed.
  ~TLSConfigServer() {
    server_->Close();
    (void)listener_->Close();
    rt_.Stop();
    rt_.Join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  lib::async::Runtime rt_;
  std::unique_ptr<lib::net::Listener> listener_;
  std::shared_ptr<http::Server> server_;
  int port_ = 0;
};

// Gives a test a scratch directory for PEM files. The process ID in its name keeps test processes
// running at the same time apart, and TearDown removes it with everything in it.
class HTTPLoaderTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("httploader_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of its statement, so the content is on file
  // before the path is returned to a loader.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(HTTPLoaderTLSTest, RootsAndClientCertificates) {
  using lib::crypto::testing::MakeLeaf;
  using lib::crypto::testing::MakeRoot;
  const auto root = MakeRoot("Loader Test Root");
  const auto server_leaf = MakeLeaf(root, {"127.0.0.1"});
  const auto client_leaf = MakeLeaf(root, {"loader-client.test"});
  TLSConfigServer server(server_leaf);

  const std::string ca = write("ca.pem", lib::crypto::EncodeCertificatesPEM(std::span(&root.cert, 1)));
  const std::string cert = write("client.pem", lib::crypto::EncodeCertificatesPEM(std::span(&client_leaf.cert, 1)));
  const std::string key = write("client.key", *lib::crypto::MarshalPrivateKeyPEM(client_leaf.key));

  struct Case {
    std::string name;
    HTTPLoaderTLS tls;
    std::string want;
  };
  // Read from the certificate itself, so the expected answer holds whatever name MakeLeaf puts
  // there.
  const std::string client_cn = client_leaf.cert.Subject().common_name;
  // A certificate without its key is left out rather than treated as an error. One missing root
  // file fails the load even though the other is readable. In the mismatch case ca.pem stands in
  // as the key file, but it holds a certificate. The last case fails because load() supplies a
  // default Config, which has no server identity.
  const Case cases[] = {
      {"key pair",
       {.client_certificate_file = cert, .client_certificate_key_file = key, .root_ca_pem_files = {ca}},
       R"({"client":")" + client_cn + "\"}"},
      {"certificate without key", {.client_certificate_file = cert, .root_ca_pem_files = {ca}}, R"({"client":""})"},
      {"unreadable root file",
       {.root_ca_pem_files = {ca, (dir_ / "missing.pem").string()}},
       "error: failed reading ca cert: "},
      {"key that does not match", {.client_certificate_file = cert, .client_certificate_key_file = ca}, "error: "},
      {"server identity without one",
       {.use_server_identity = true},
       "error: getting server identity credentials: no server identity configured"},
  };
  for (const Case& c : cases) {
    HTTPLoader loader;
    loader.url = server.URL();
    loader.tls = c.tls;
    const std::string got = textOf(load(loader));
    // Expected errors are matched as prefixes, because what follows can depend on the system or
    // the TLS library.
    if (c.want.starts_with("error: "))
      EXPECT_THAT(got, StartsWith(c.want)) << c.name;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ferni::ferniconfig
