/*
 * Turns JSON into connection policies and checks them two ways: by the settings they yield and by
 * running real handshakes against them. The fixture first provisions a TLS app with certificates;
 * mustProvision then builds the policies, and handshake asks them for a server configuration,
 * connects a client on the fixture's event loop and flattens both ends' results into an Outcome.
 * Tests of bad input call Policies directly and compare the error text. Certificates have to be
 * provisioned before the policies that will serve them, which is why the tag test provisions its
 * own set first.
 */
#include "modules/fernitls/connpolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/tls/suites.h"
#include "lib/tls/test_util.h"
#include "modules/fernitls/secrets_log.h"
#include "modules/fernitls/test_support.h"
#include "modules/fernitls/tls_values.h"

namespace ferni::fernitls {
namespace {

using testing::CertPEM;
using testing::Issued;
using testing::KeyPEM;
using testing::PKI;

// A matcher that never matches, to tell policies apart from their sni
// matchers alone.
class NeverMatch final : public Module, public ConnectionMatcher {
 public:
  // The last part of this id, "fernitls_never", is the key that the ServerNameIndex test writes
  // under "match".
  ModuleInfo FerniModule() const override { return MakeModuleInfo<NeverMatch>("tls.handshake_match.fernitls_never"); }
  bool Match(const lib::tls::ClientHelloInfo&) const override { return false; }
};
FERNI_JSON_FIELDS(NeverMatch);
FERNI_REGISTER_MODULE(NeverMatch);

// served, served_der and alpn are filled in only when the client side finished without error, so
// an empty served also stands for a failed handshake.
struct Outcome {
  Error server_err;
  Error client_err;
  std::string served;  // common name of the certificate the server presented
  std::string served_der;
  std::string alpn;
};

class ConnPolicies : public testing::TLSAppTest {
 protected:
  void SetUp() override {
    TLSAppTest::SetUp();
    // The names these files answer to in the tests are a.test, *.wild.test and fallback.test. A
    // test needing other certificates calls ProvisionTLS again before it makes its policies.
    ASSERT_FALSE(ProvisionTLS(R"({"certificates":{"load_files":[)" + FilePair("a", PKI().a) + "," +
                              FilePair("wild", PKI().wild) + "," + FilePair("fallback", PKI().fallback) + "]}}"));
  }

  // The policies' settings, or their provisioning error.
  ConnectionPolicies mustProvision(std::string_view json) {
    // The streamed text is evaluated only when the expectation fails, so p.error() is not touched
    // on success. A failure is recorded without ending the test, and the caller gets an empty
    // list.
    Result<ConnectionPolicies> p = Policies(json);
    EXPECT_TRUE(p) << json << ": " << p.error().message();
    return p ? std::move(*p) : ConnectionPolicies();
  }

  // One handshake against the policies' server configuration; no SNI when
  // server_name is empty.
  Outcome handshake(const ConnectionPolicies& policies, std::string server_name,
                    lib::tls::ClientSettings client = {}) {
    // Made anew for each handshake, so a change to the policies, such as removeALPN, has to come
    // before this call to be seen.
    std::shared_ptr<const lib::tls::ServerConfig> server = policies.TLSConfig(ctx_);
    // The client must accept whatever it is served: the tests look at which certificate was
    // chosen, and some choices, like fallback.test for other.test, do not fit the requested name.
    client.insecure_skip_verify = true;
    // An empty list is replaced, so a caller cannot use it to run a client without ALPN. "h2"
    // comes first, which makes it the client's preference wherever the server allows both.
    if (client.alpn_protocols.empty()) client.alpn_protocols = {"h2", "http/1.1"};
    auto client_config = *lib::tls::ClientConfig::New(std::move(client));
    // Capturing locals by reference works because RunOnLoop hands back the finished Outcome, so
    // they outlive the coroutine.
    return lib::async::testing::RunOnLoop(runtime_.LoopAt(0), [&]() -> lib::async::Task<Outcome> {
      lib::tls::testing::HandshakeResult r = co_await lib::tls::testing::Handshake(server, client_config, server_name);
      Outcome out{r.server_err, r.client_err, "", "", ""};
      if (!r.client_err) {
        const lib::tls::ConnectionState& state = r.client->State();
        if (!state.peer_certificates.empty()) {
          out.served = state.peer_certificates[0].Subject().common_name;
          out.served_der = state.peer_certificates[0].DER();
        }
        out.alpn = state.negotiated_protocol;
      }
      co_return out;
    });
  }

  lib::async::Runtime runtime_{lib::async::RuntimeOptions{.loops = 1, .blocking_threads = 1}};
};

// Both orders hold the same seven values with kFallbackSCSV in front. Without AES in hardware, the
// pair 0xCCA9, 0xCCA8 moves from the end to just behind it, so the expected list depends on the
// machine running the test.
std::vector<uint16_t> defaultSuites() {
  if (lib::tls::HasHardwareAES()) return {kFallbackSCSV, 0xC02C, 0xC030, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8};
  return {kFallbackSCSV, 0xCCA9, 0xCCA8, 0xC02C, 0xC030, 0xC02B, 0xC02F};
}

TEST_F(ConnPolicies, Settings) {
  const ConnectionPolicies plain = mustProvision("[{}]");
  // A reference into the policy's configuration, so the policies are kept in a named variable that
  // outlives it.
  const lib::tls::ServerSettings& base = plain[0]->tls_config->Settings();
  EXPECT_EQ(base.alpn_protocols, (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));
  EXPECT_EQ(base.cipher_suites, defaultSuites());
  EXPECT_EQ(base.curves, (std::vector<uint16_t>{0x11EC, 0x001D, 0x0017}));
  EXPECT_EQ(base.min_version, lib::tls::kVersionTLS12);
  EXPECT_EQ(base.max_version, lib::tls::kVersionTLS13);
  EXPECT_FALSE(base.session_tickets_disabled);
  EXPECT_EQ(base.client_auth, lib::tls::ClientAuthType::kNoClientCert);

  struct Case {
    std::string policy;
    std::vector<std::string> alpn;
  };
  // "acme-tls/1" is appended to a list that lacks it: ["h2"] becomes ["h2", "acme-tls/1"]. A list
  // that already names it keeps its own order, and an empty list stays empty, since adding to it
  // would turn ALPN back on.
  for (const Case& c : {Case{R"({"alpn":["h2"]})", {"h2", "acme-tls/1"}}, Case{R"({"alpn":[]})", {}},
                        Case{R"({"alpn":["acme-tls/1","h2"]})", {"acme-tls/1", "h2"}}}) {
    EXPECT_EQ(mustProvision("[" + c.policy + "]")[0]->tls_config->Settings().alpn_protocols, c.alpn) << c.policy;
  }

  // Repeated names collapse onto their first position. The suite listed twice yields one 0xC02F
  // behind kFallbackSCSV, and secp384r1, x25519, secp384r1 yields 0x0018, 0x001D.
  const ConnectionPolicies tuned_policies =
      mustProvision(R"([{"cipher_suites":["TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256","TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"],)"
                    R"("curves":["secp384r1","x25519","secp384r1"],"protocol_min":"tls1.3","client_authentication":{}}])");
  const lib::tls::ServerSettings& tuned = tuned_policies[0]->tls_config->Settings();
  EXPECT_EQ(tuned.cipher_suites, (std::vector<uint16_t>{kFallbackSCSV, 0xC02F}));
  EXPECT_EQ(tuned.curves, (std::vector<uint16_t>{0x0018, 0x001D}));
  EXPECT_EQ(tuned.min_version, lib::tls::kVersionTLS13);
  // An empty client_authentication asks for no certificate, but turns tickets off.
  EXPECT_EQ(tuned.client_auth, lib::tls::ClientAuthType::kNoClientCert);
  EXPECT_TRUE(tuned.session_tickets_disabled);
}

// Wraps the policies in a field with omitempty, so that the list's own JSON methods are exercised
// as they are inside a larger configuration.
struct Holder {
  ConnectionPolicies policies;
};
FERNI_JSON_FIELDS(Holder, (policies, "tls_connection_policies", omitempty));

// A null element becomes a policy with default settings, not a null pointer, and is written back
// as {}. An empty alpn must survive the round trip as [], because it differs in meaning from an
// absent one and counts as a setting.
TEST_F(ConnPolicies, JSONForm) {
  Holder h;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"tls_connection_policies":[{"alpn":[]},null]})", h));
  ASSERT_EQ(h.policies.size(), 2u);
  ASSERT_TRUE(h.policies[1]);
  EXPECT_FALSE(h.policies[0]->SettingsEmpty());
  EXPECT_TRUE(h.policies[1]->SettingsEmpty());
  EXPECT_EQ(*lib::json::Marshal(h), R"({"tls_connection_policies":[{"alpn":[]},{}]})");
  EXPECT_EQ(*lib::json::Marshal(Holder{}), "{}");
}

// A server that does not speak a protocol takes it out of its policies.
TEST_F(ConnPolicies, RemovingALPN) {
  // alpn starts out absent, so removal has to write the defaults out first: "h2", "http/1.1" minus
  // "h2" leaves "http/1.1". The built configuration also keeps "acme-tls/1", which the policy's
  // own list does not show.
  ConnectionPolicies policies = mustProvision("[{}]");
  ASSERT_FALSE(policies[0]->removeALPN("h2"));
  EXPECT_EQ(*policies[0]->alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(policies[0]->tls_config->Settings().alpn_protocols, (std::vector<std::string>{"http/1.1", "acme-tls/1"}));
  Outcome out = handshake(policies, "a.test");
  EXPECT_FALSE(out.server_err) << out.server_err.message();
  EXPECT_EQ(out.alpn, "http/1.1");
}

TEST_F(ConnPolicies, ProvisioningErrors) {
  // A certificate followed by a private key. The key is what gets the file refused as a trusted CA
  // file, as the same certificate alone is accepted in the ClientCertificates test.
  const std::string key_file = WriteFile("key.pem", CertPEM(PKI().root) + KeyPEM(PKI().root));
  const std::string prefix = "connection policy 0: building standard TLS config: ";
  struct Case {
    std::string policies;
    std::string message;
  };
  // Each message is searched for as a substring, so a case may give only the part that matters.
  // Names are matched exactly: "TLS1.3" and "Require" fail on their capitals. The case with two
  // policies shows that the index in the message is that of the failing policy, not of the first.
  const Case cases[] = {
      {R"([{"cipher_suites":["TLS_RSA_WITH_RC4_128_SHA"]}])", prefix + "unsupported cipher suite: TLS_RSA_WITH_RC4_128_SHA"},
      {R"([{"curves":["P-256"]}])", prefix + "unsupported curve: P-256"},
      {R"([{"protocol_min":"tls1.1"}])", prefix + "unsupported protocol_min: tls1.1"},
      {R"([{"protocol_max":"TLS1.3"}])", prefix + "unsupported protocol_max: TLS1.3"},
      {R"([{"protocol_min":"tls1.3","protocol_max":"tls1.2"}])",
       prefix + "protocol min (tls1.3) cannot be greater than protocol max (tls1.2)"},
      {R"([{},{"curves":["x448"]}])", "connection policy 1: building standard TLS config: unsupported curve: x448"},
      {R"([{"client_authentication":{"mode":"Require"}}])",
       prefix + "configuring TLS client authentication: client auth mode not recognized: Require"},
      {R"([{"client_authentication":{"trusted_ca_certs_pem_files":[")" + key_file + R"("]}}])",
       prefix + "provisioning client CA: no CERTIFICATE pem block found in " + key_file},
      {R"([{"client_authentication":{"ca":{"provider":"inline"},"trusted_ca_certs_pem_files":["x"]}}])",
       prefix + "provisioning client CA: conflicting config for client authentication trust CA"},
      {R"([{"client_authentication":{"trusted_ca_certs":["bm90IGEgY2VydA=="]}}])",
       prefix + "provisioning client CA: parsing certificate at index 0: "},
      {R"([{"match":{"remote_ip":{"ranges":["10.0.0.0/8"]}}}])",
       "loading handshake matchers: the TLS handshake matcher 'remote_ip' is not available in this build yet"},
      {R"([{"match":{"nonesuch":{}}}])", "loading handshake matchers: "},
      {R"([{"handshake_context":{"module":"nonesuch"}}])", "loading handshake context module: "},
      {R"([{"insecure_secrets_log":"{env.FERNITLS_UNSET_VARIABLE}/keys.log"}])", "evaluated placeholder"},
      {R"([{"allow":true}])", "unknown field"},
  };
  for (const Case& c : cases) {
    Result<ConnectionPolicies> got = Policies(c.policies);
    ASSERT_FALSE(got) << c.policies;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << c.policies << "\n" << got.error().message();
  }
}

// A version without a name is printed as four hex digits, 0x0305 as "0x0305". Being printable does
// not make a version configurable: 0x0301 has a name, while supportedProtocolByName turns down
// "tls1.1". Suite names are case-sensitive.
TEST(TLSNames, ProtocolsAndSuites) {
  EXPECT_EQ(ProtocolName(0x0301), "tls1.0");
  EXPECT_EQ(ProtocolName(0x0304), "tls1.3");
  EXPECT_EQ(ProtocolName(0x0305), "0x0305");
  EXPECT_EQ(ProtocolName(0x7f1c), "0x7f1c");
  EXPECT_TRUE(CipherSuiteNameSupported("TLS_AES_128_GCM_SHA256"));
  EXPECT_TRUE(CipherSuiteNameSupported("TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"));
  EXPECT_FALSE(CipherSuiteNameSupported("tls_aes_128_gcm_sha256"));
  EXPECT_FALSE(supportedProtocolByName("tls1.1"));
  // Every suite of the table is one the TLS stack can be given.
  for (const NamedValue& suite : SupportedCipherSuites())
    EXPECT_EQ(lib::tls::CipherSuiteName(suite.value), suite.name);
}

TEST_F(ConnPolicies, CertificateByServerName) {
  const ConnectionPolicies with_names = mustProvision(R"([{"default_sni":"A.test","fallback_sni":"fallback.test"}])");
  const ConnectionPolicies plain = mustProvision("[{}]");
  struct Case {
    const ConnectionPolicies* policies;
    std::string server_name;
    std::string served;  // empty: the handshake fails
  };
  // Names are compared without regard to case, in the ClientHello and in default_sni alike. A
  // wildcard stands for exactly one label, so a.b.wild.test finds nothing. With both names
  // configured, default_sni serves the client that sent no name, fallback_sni the one whose name
  // is unknown, and a wildcard match still wins over the fallback.
  const Case cases[] = {
      {&plain, "a.test", "a.test"},
      {&plain, "X.Wild.Test", "*.wild.test"},
      {&plain, "a.b.wild.test", ""},
      {&plain, "other.test", ""},
      {&plain, "", ""},
      {&with_names, "", "a.test"},
      {&with_names, "other.test", "fallback.test"},
      {&with_names, "x.wild.test", "*.wild.test"},
  };
  for (const Case& c : cases) {
    Outcome out = handshake(*c.policies, c.server_name);
    EXPECT_EQ(out.served, c.served) << c.server_name;
    if (c.served.empty()) {
      EXPECT_TRUE(out.server_err) << c.server_name;
    } else {
      EXPECT_FALSE(out.server_err) << c.server_name << ": " << out.server_err.message();
      EXPECT_EQ(out.alpn, "h2");
    }
  }
}

TEST_F(ConnPolicies, CertificateByTags) {
  // Both leaves carry the name a.test and differ in tags, serial number and key type, so the
  // common name cannot tell them apart and the test compares DER instead.
  const Issued one = lib::crypto::testing::MakeLeaf(PKI().root, {"a.test"});
  const Issued two = lib::crypto::testing::MakeLeaf(PKI().root, {"a.test"}, {lib::crypto::ExtKeyUsage::kServerAuth},
                                                    lib::crypto::KeyType::kRSA2048);
  ASSERT_FALSE(ProvisionTLS(R"({"certificates":{"load_files":[)" + FilePair("one", one, R"(,"tags":["one","both"])") +
                            "," + FilePair("two", two, R"(,"tags":["two","both"])") + "," + FilePair("wild", PKI().wild) +
                            "]}}"));
  struct Case {
    std::string selection;
    std::string server_name;
    const Issued* served;  // null: the handshake fails
  };
  // any_tag needs one listed tag to be present, so "nope" does no harm beside "one". all_tags
  // needs every listed tag on the same certificate, and none carries both "one" and "two", which
  // fails the handshake.
  const Case cases[] = {
      {R"({"any_tag":["two"]})", "a.test", &two},
      {R"({"any_tag":["nope","one"]})", "a.test", &one},
      {R"({"all_tags":["both","two"]})", "a.test", &two},
      {R"({"all_tags":["one","two"]})", "a.test", nullptr},
      {R"({"public_key_algorithm":"RSA"})", "a.test", &two},
      // without a certificate for the name, the filters see the whole cache
      {R"({"any_tag":["one"]})", "unknown.test", &one},
      {R"({"serial_number":[")" + one.cert.SerialNumber() + R"("]})", "a.test", &one},
  };
  for (const Case& c : cases) {
    Outcome out = handshake(mustProvision(R"([{"certificate_selection":)" + c.selection + "}]"), c.server_name);
    if (!c.served) {
      EXPECT_TRUE(out.server_err) << c.selection;
      continue;
    }
    EXPECT_FALSE(out.server_err) << c.selection << ": " << out.server_err.message();
    EXPECT_EQ(out.served_der, c.served->cert.DER()) << c.selection;
  }
}

TEST(CertSelection, JSON) {
  CustomCertSelectionPolicy p;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(
      R"({"serial_number":["0012","-0","+7"],"public_key_algorithm":"ECDSA","any_tag":["x"]})", p));
  // Serial numbers are decimal strings reduced to canonical form: "0012" becomes 12, "-0" becomes
  // 0 and "+7" becomes 7. Marshalling writes the reduced form, and the algorithm in lower case.
  EXPECT_EQ(p.serial_number[0], *BigInt::Parse("12"));
  EXPECT_EQ(p.serial_number[1].String(), "0");
  EXPECT_EQ(p.public_key_algorithm, PublicKeyAlgorithm::kECDSA);
  EXPECT_EQ(*lib::json::Marshal(p), R"({"serial_number":["12","0","7"],"public_key_algorithm":"ecdsa","any_tag":["x"]})");

  CustomCertSelectionPolicy bad;
  // A bare JSON number is refused even though its digits would be valid as a string.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"serial_number":[12]})", bad));
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"serial_number":["12a"]})", bad));
  // The message quotes the name in lower case because it is folded before the lookup.
  Error algo = lib::json::StrictUnmarshalJSON(R"({"public_key_algorithm":"Ed25519"})", bad);
  EXPECT_NE(algo.message().find("unrecognized public key algorithm: ed25519 (expected one of map[dsa:2 ecdsa:3 rsa:1])"),
            std::string::npos)
      << algo.message();
}

TEST_F(ConnPolicies, PolicyChosenByHandshake) {
  const ConnectionPolicies policies = mustProvision(
      R"([{"match":{"sni":["a.test"]},"alpn":["http/1.1"]},{"match":{"sni":["*.wild.test"]},"drop":true},{"alpn":["h2"]}])");
  Outcome a = handshake(policies, "a.test");
  EXPECT_FALSE(a.server_err) << a.server_err.message();
  EXPECT_EQ(a.alpn, "http/1.1");
  // fallback.test matches neither sni list and falls through to the third policy, which has no
  // matchers and so takes any handshake.
  Outcome other = handshake(policies, "fallback.test");
  EXPECT_FALSE(other.server_err) << other.server_err.message();
  EXPECT_EQ(other.alpn, "h2");
  // The first matching policy decides, even when a later one would serve.
  Outcome dropped = handshake(policies, "x.wild.test");
  EXPECT_NE(dropped.server_err.message().find("dropping connection"), std::string::npos) << dropped.server_err.message();

  // An empty list gives a configuration that refuses every handshake, with the ClientHello spelled
  // out in the error.
  Outcome none = handshake(ConnectionPolicies(), "a.test");
  EXPECT_NE(none.server_err.message().find("no server TLS configuration available for ClientHello: {CipherSuites:["),
            std::string::npos)
      << none.server_err.message();
  EXPECT_NE(none.server_err.message().find("ServerName:a.test"), std::string::npos);
}

// Past 30 policies a name listed by sni matchers is matched only against the
// policies that list it.
TEST_F(ConnPolicies, ServerNameIndex) {
  for (int count : {30, 31}) {
    // The first policy lists x.test but can never match. The loop adds count - 2 fillers and the
    // last policy takes everything, so 30 policies are 1 + 28 + 1 and 31 are 1 + 29 + 1.
    std::string json = R"([{"match":{"sni":["x.test"],"fernitls_never":{}}})";
    for (int i = 1; i < count - 1; i++) json += lib::Sprintf(R"(,{"match":{"sni":["filler%d.test"]}})", i);
    json += R"(,{"fallback_sni":"a.test"}])";
    const ConnectionPolicies policies = mustProvision(json);
    ASSERT_EQ(static_cast<int>(policies.size()), count);
    Outcome listed = handshake(policies, "x.test");
    // With 30 policies x.test is tried against all of them and reaches the last, which serves
    // a.test through fallback_sni. With 31 only the first policy is tried for x.test, and its
    // failure to match ends the handshake.
    EXPECT_EQ(static_cast<bool>(listed.server_err), count == 31) << count << ": " << listed.server_err.message();
    // a.test is in no sni list, so it reaches the last policy on both sides of the threshold.
    Outcome unlisted = handshake(policies, "a.test");
    EXPECT_FALSE(unlisted.server_err) << count << ": " << unlisted.server_err.message();
  }
}

TEST_F(ConnPolicies, ClientCertificates) {
  const std::string ca_file = WriteFile("ca.pem", CertPEM(PKI().root));
  const std::string client_b64 = lib::kBase64Std.Encode(PKI().client.cert.DER());
  const Issued stranger_root = lib::crypto::testing::MakeRoot("stranger");
  const Issued stranger = lib::crypto::testing::MakeLeaf(stranger_root, {"stranger.test"});
  struct Case {
    std::string client_auth;
    const Issued* presented;  // null: none
    bool accepted;
  };
  // With a CA file and no mode, a certificate is both required and verified. "verify_if_given"
  // lets a client come without one but still refuses a bad one, and "request" accepts even the
  // stranger's. Trusted leaves admit just the listed certificate, and naming a CA file beside them
  // does not let another one in.
  const Case cases[] = {
      {R"({"trusted_ca_certs_pem_files":[")" + ca_file + R"("]})", &PKI().client, true},
      {R"({"trusted_ca_certs_pem_files":[")" + ca_file + R"("]})", nullptr, false},
      {R"({"trusted_ca_certs_pem_files":[")" + ca_file + R"("]})", &stranger, false},
      {R"({"trusted_ca_certs_pem_files":[")" + ca_file + R"("],"mode":"verify_if_given"})", nullptr, true},
      {R"({"trusted_ca_certs_pem_files":[")" + ca_file + R"("],"mode":"verify_if_given"})", &stranger, false},
      {R"({"mode":"request"})", &stranger, true},
      {R"({"mode":"require"})", nullptr, false},
      {R"({"trusted_leaf_certs":[")" + client_b64 + R"("],"mode":"require"})", &PKI().client, true},
      {R"({"trusted_leaf_certs":[")" + client_b64 + R"("],"mode":"require"})", &PKI().a, false},
      {R"({"trusted_leaf_certs":[")" + client_b64 + R"("],"trusted_ca_certs_pem_files":[")" + ca_file + R"("]})",
       &PKI().a, false},
  };
  for (const Case& c : cases) {
    const ConnectionPolicies policies = mustProvision(R"([{"client_authentication":)" + c.client_auth + "}]");
    ASSERT_TRUE(policies[0]->client_authentication->Active());
    lib::tls::ClientSettings client;
    if (c.presented) client.certificates = {lib::tls::testing::KeyFor(*c.presented)};
    Outcome out = handshake(policies, "a.test", std::move(client));
    // Judged by the server's error alone: in TLS 1.3 the client can finish its side before the
    // server has checked the client's certificate, so a missing client error proves nothing.
    EXPECT_EQ(!out.server_err, c.accepted) << c.client_auth << " " << (c.presented ? "with" : "without")
                                           << " certificate: " << out.server_err.message();
  }
}

TEST_F(ConnPolicies, SecretsLog) {
  const std::string path = dir_ + "/keys.log";
  const ConnectionPolicies policies = mustProvision(
      R"([{"match":{"sni":["a.test"]},"insecure_secrets_log":")" + path + R"("},{"insecure_secrets_log":")" + dir_ +
      R"(/./keys.log"}])");
  // The two policies spell the path differently, yet share one entry with two references, so the
  // "/./" is resolved before the pool looks a file up.
  EXPECT_EQ(secretsLogPool().References(path), (std::pair<int32_t, bool>{2, true}));
  Outcome out = handshake(policies, "a.test");
  ASSERT_FALSE(out.server_err) << out.server_err.message();
  Result<std::string> logged = lib::ReadFile(path, 1 << 20);
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("SERVER_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << *logged;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file was created by provisioning, so this checks the
  // mode it is created with: readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Secrets must not land where every user can read them.
  const std::string open_file = WriteFile("open.log", "", 0644);
  Result<ConnectionPolicies> refused = Policies(R"([{"insecure_secrets_log":")" + open_file + R"("}])");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refusing to log TLS secrets to " + open_file), std::string::npos)
      << refused.error().message();

  // The file is closed once the generations using it are gone.
  cancel_(Error());
  cancel_ = nullptr;
  // policies is still in scope here, so it is the cancelled context that releases the file, not
  // the destruction of the policies.
  EXPECT_FALSE(secretsLogPool().References(path).second);
}

}  // namespace
}  // namespace ferni::fernitls
