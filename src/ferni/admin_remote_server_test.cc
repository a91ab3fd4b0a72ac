// The remote admin endpoint as configurations load: an identity issued by
// a local test authority, and real TLS clients (curl) presenting
// certificates that openssl made.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ferni/admin_identity.h"
#include "ferni/admin_remote.h"
#include "ferni/admin_server.h"
#include "ferni/lifecycle.h"
#include "ferni/test_dirs.h"
#include "lib/base/base64.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/crypto/certificate.h"
#include "lib/net/test_util.h"
#include "morvane/test_issuer.h"

namespace ferni {
namespace {

// The issuer module of these tests: signs with one test authority per process.
class TestLocalCA final : public Module, public morvane::Issuer {
 public:
  // The configuration names this module by the last part of its ID: kIdentity asks for
  // "test_local_ca".
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestLocalCA>("tls.issuance.test_local_ca"); }
  // Every instance signs with the one shared authority, so certificates from different loads chain
  // to the same root, the one curl is given in root.pem.
  lib::async::Task<Result<morvane::IssuedCertificate>> Issue(lib::async::Ctx ctx,
                                                             lib::crypto::CertificateRequest csr) override {
    return Authority().Issue(std::move(ctx), std::move(csr));
  }
  std::string IssuerKey() const override { return Authority().IssuerKey(); }

  // Created on first use and never deleted, so it stays valid for background work that still runs
  // while the process exits.
  static morvane::testing::TestCAIssuer& Authority() {
    static auto* authority = new morvane::testing::TestCAIssuer("test_local_ca");
    return *authority;
  }
};
FERNI_JSON_FIELDS(TestLocalCA);
FERNI_REGISTER_MODULE(TestLocalCA);

int freePort() { return lib::net::testing::FreeLoopbackPort(); }

// The code stays -1 when the command could not be started or did not exit by itself, for example
// when a signal ended it.
struct Ran {
  int code = -1;
  std::string out;
};
// Runs cmd in a shell and collects its standard output only; a command whose error text matters
// has to redirect it with 2>&1.
Ran runCommand(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads until the command closes its output. Calling pclose earlier could end a command that is
  // still writing with a broken pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Polls for about 10 seconds (500 sleeps of 20 ms) plus the time cond itself takes, then asks one
// last time so that a change during the final sleep still counts.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Each test works in directories of its own and on a port of its own, while the authority and the
// identity cache are shared by the whole process. Tests must therefore not assume that no
// certificate exists yet.
class RemoteAdminTest : public testing::IsolatedDirsTest {
 protected:
  void SetUp() override {
    IsolatedDirsTest::SetUp();
    // Chosen before the load because the document and curl's URL both have to name the port.
    port_ = freePort();
    ASSERT_FALSE(lib::WriteFileAtomic(dir_ + "/root.pem", TestLocalCA::Authority().RootPEM(), 0600));
  }
  void TearDown() override {
    IsolatedDirsTest::TearDown();
  }

  // A client key and self-signed certificate made by openssl; gives the
  // certificate as the configuration lists it.
  std::string MakeClient(const std::string& name) {
    // The certificate is self-signed, so listing it as a public key is enough to accept the
    // client; no further authority is involved. The 2>&1 puts openssl's messages into the failure
    // text.
    Ran made = runCommand(lib::Sprintf(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=%s "
        "-keyout %s/%s.key -out %s/%s.crt 2>&1",
        name, dir_, name, dir_, name));
    EXPECT_EQ(made.code, 0) << made.out;
    Result<std::string> pem = lib::ReadFile(dir_ + "/" + name + ".crt", 1 << 20);
    EXPECT_TRUE(pem.ok());
    Result<std::vector<lib::crypto::Certificate>> certs = lib::crypto::ParseCertificatesPEM(*pem);
    EXPECT_TRUE(certs.ok() && !certs->empty());
    return lib::kBase64Std.Encode(certs->front().DER());
  }

  static constexpr std::string_view kIdentity =
      R"("identity":{"identifiers":["localhost"],"issuers":[{"module":"test_local_ca"}]},)";

  // A document with a remote endpoint on port_; identity is the text of the
  // "identity" member with its comma, or empty for none.
  std::string Document(std::string_view access_control, std::string_view identity = kIdentity) {
    // Port 0 lets the system choose the local endpoint's port, so only the remote endpoint needs a
    // known one.
    return lib::Sprintf(R"({"admin":{"listen":"localhost:0",%s"remote":{"listen":"127.0.0.1:%d","access_control":%s}}})",
                        identity, port_, access_control);
  }

  // Status code (0 when the exchange failed) and body of a request by curl,
  // presenting the named client's certificate (none for "").
  std::pair<int, std::string> Curl(const std::string& client, std::string_view method, std::string_view path,
                                   std::string_view extra = "") {
    std::string cert = client.empty() ? "" : lib::Sprintf("--cert %s/%s.crt --key %s/%s.key", dir_, client, dir_, client);
    Ran r = runCommand(lib::Sprintf(
        "curl -sS -o %s/body -w '%%{http_code}' --max-time 10 --cacert %s/root.pem %s %s -X %s "
        "--resolve localhost:%d:127.0.0.1 https://localhost:%d%s 2>/dev/null",
        dir_, dir_, cert, extra, method, port_, port_, path));
    Result<std::string> body = lib::ReadFile(dir_ + "/body", 1 << 20);
    // Removed so that a later request that writes no body cannot pick up this one.
    std::filesystem::remove(dir_ + "/body");
    // Without its fail option curl exits with 0 for statuses such as 403, so a non-zero exit means
    // that the exchange itself failed, as with a refused connection or a rejected handshake.
    if (r.code != 0) return {0, ""};
    return {std::atoi(r.out.c_str()), body ? *body : ""};
  }

  // Tests poll this before their first request, since the endpoint needs the identity certificate
  // to complete a handshake.
  static bool IdentityCertificateReady() {
    std::shared_ptr<morvane::Cache> cache = identityCache();
    return cache && !cache->AllMatchingCertificates("localhost").empty();
  }

  int port_ = 0;
};

// Runs first: once an identity was set up, the process keeps its cache.
TEST_F(RemoteAdminTest, RemoteWithoutAnyIdentityCannotStart) {
  // Without this check the test would fail when another order, such as a shuffled run, puts a test
  // with an identity first.
  if (identityCache()) GTEST_SKIP() << "an identity cache exists already";
  Error err = Load(Document("[]", ""), false);
  EXPECT_EQ(err.message(),
            "loading new config: provisioning remote admin endpoint: cannot enable remote admin without a certificate "
            "cache; configure identity management to initialize a certificate cache");
  EXPECT_FALSE(currentRemoteAdminServer());
}

// Only the "allowed" certificate is listed, and only for GET below "/config/". The requests then
// break one condition at a time, so each refusal can be traced to its cause.
TEST_F(RemoteAdminTest, AuthorizesClientsByCertificateKeyPathAndMethod) {
  const std::string allowed = MakeClient("allowed");
  MakeClient("stranger");
  ASSERT_FALSE(Load(Document(lib::Sprintf(R"([{"public_keys":["%s"],"permissions":[{"paths":["/config/"],"methods":["GET"]}]}])",
                                          allowed)),
                    false));
  ASSERT_TRUE(currentRemoteAdminServer());
  ASSERT_TRUE(eventually(IdentityCertificateReady));
  // Issuance also leaves the certificate on disk, inside this test's own directory.
  EXPECT_TRUE(lib::FileExists(dir_ + "/data/ferni/certificates/test_local_ca/localhost/localhost.crt"));

  // The path walks into the loaded document, so the answer is the JSON text of that member, with
  // its quotes and a final newline.
  std::pair<int, std::string> config = Curl("allowed", "GET", "/config/admin/remote/listen");
  EXPECT_EQ(config.first, 200);
  EXPECT_EQ(config.second, lib::Sprintf("\"127.0.0.1:%d\"\n", port_));

  EXPECT_EQ(Curl("allowed", "GET", "/stop"),
            std::make_pair(403, std::string("{\"error\":\"not authorized to access this path\"}\n")));
  // The path is covered this time, so the refusal names the method instead.
  EXPECT_EQ(Curl("allowed", "POST", "/config/"),
            std::make_pair(403, std::string("{\"error\":\"not authorized to use this method\"}\n")));
  // Access control passed, but the remote endpoint allows no origin.
  EXPECT_EQ(Curl("allowed", "GET", "/config/", "-H 'Origin: https://localhost'").first, 403);

  // Certificates the endpoint does not trust, or none, fail the handshake.
  EXPECT_EQ(Curl("stranger", "GET", "/config/").first, 0);
  // With no certificate at all, curl gets no HTTP status, so access control never answers with a
  // 401 here.
  EXPECT_EQ(Curl("", "GET", "/config/").first, 0);
}

// Both bad documents fail while the remote endpoint is being set up, and the messages count
// entries from 0.
TEST_F(RemoteAdminTest, BadAccessControlFailsTheLoadAndStopsThePreviousServer) {
  const std::string allowed = MakeClient("allowed");
  // Without "permissions" the entry allows every path and method, so the GET below succeeds.
  const std::string entry = lib::Sprintf(R"([{"public_keys":["%s"]}])", allowed);
  ASSERT_FALSE(Load(Document(entry), false));
  ASSERT_TRUE(eventually(IdentityCertificateReady));
  EXPECT_EQ(Curl("allowed", "GET", "/config/").first, 200);

  Error bad_key = Load(Document(R"([{"public_keys":["!!!!"]}])"), false);
  EXPECT_EQ(bad_key.message(),
            "loading new config: provisioning remote admin endpoint: access control 0 public key 0: parsing base64 "
            "certificate DER: illegal base64 data at input byte 0");
  // The server leaves the registry before the load returns, but it shuts down in the background;
  // hence the polling until curl can no longer connect.
  EXPECT_FALSE(currentRemoteAdminServer());
  EXPECT_TRUE(eventually([&] { return Curl("allowed", "GET", "/config/").first == 0; }));

  // The ".." cancels "config", which leaves "/id". Permitted paths have to be written in their
  // clean form, whereas request paths are cleaned before they are compared.
  Error bad_path = Load(Document(lib::Sprintf(R"([{"public_keys":["%s"],"permissions":[{"paths":["/config/../id"]}]}])",
                                              allowed)),
                        false);
  EXPECT_EQ(bad_path.message(),
            "loading new config: provisioning remote admin endpoint: access control 0 permission 0: path "
            "\"/config/../id\" is not canonical (did you mean \"/id\"?)");
}

// Leaving "remote" out is a valid way to switch the endpoint off, so this load succeeds.
TEST_F(RemoteAdminTest, ConfigurationWithoutRemoteStopsTheRunningOne) {
  const std::string allowed = MakeClient("allowed");
  ASSERT_FALSE(Load(Document(lib::Sprintf(R"([{"public_keys":["%s"]}])", allowed)), false));
  ASSERT_TRUE(eventually(IdentityCertificateReady));
  EXPECT_EQ(Curl("allowed", "GET", "/config/").first, 200);

  ASSERT_FALSE(Load(R"({"admin":{"listen":"localhost:0"}})", false));
  EXPECT_FALSE(currentRemoteAdminServer());
  EXPECT_TRUE(eventually([&] { return Curl("allowed", "GET", "/config/").first == 0; }));
  // The identity cache outlives configurations without identity.
  EXPECT_TRUE(identityCache());
}

// A context without a configuration has no identity to offer, so the first call fails before
// anything is loaded.
TEST_F(RemoteAdminTest, IdentityCredentialsAreTheIdentityCertificates) {
  Context none;
  EXPECT_EQ(IdentityCredentials(none).error().message(), "no server identity configured");

  // An empty access list admits no client, but the endpoint and its identity are still set up,
  // which is all this test needs.
  ASSERT_FALSE(Load(Document("[]"), false));
  Context active = ActiveContext();
  // Nothing waits for the certificate first; the call has to deliver it directly after the load.
  Result<std::vector<std::shared_ptr<const lib::tls::CertifiedKey>>> creds = IdentityCredentials(active);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  ASSERT_EQ(creds->size(), 1u);
  EXPECT_EQ((*creds)[0]->Leaf().SANs().dns_names, std::vector<std::string>{"localhost"});
  // The check returns an error, so false means that the test authority's signature verifies.
  EXPECT_FALSE((*creds)[0]->Leaf().CheckSignatureFrom(TestLocalCA::Authority().Root()));
}

// With no issuer listed, the load turns to the ACME module, which fails to load in this test
// program; the message has to name it.
TEST_F(RemoteAdminTest, IdentityWithoutIssuersAsksForTheDefaultACMEIssuer) {
  Error err = Load(Document("[]", R"("identity":{"identifiers":["localhost"]},)"), false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("provisioning remote admin endpoint: loading identity issuer modules: "),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("tls.issuance.acme"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace ferni
