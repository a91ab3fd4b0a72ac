/*
 * Resolves HTTP placeholders through a request's own replacer and compares the text, or the kind
 * of value, with what is wanted. RequestFixture ties a request to its state; a test changes fields
 * of either one and looks names up afterwards, so the answers must follow the current request. In
 * the tables "<unknown>" means the name is not recognised, while empty text means it is known but
 * has nothing to give. The body tests feed a PieceBody to PrefetchRequestBody, run the coroutine
 * to its end with runTask, and then check both the placeholders and the body left on the request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ferni/replacer.h"
#include "lib/async/asio.h"
#include "lib/async/spawn.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/uuid.h"
#include "lib/crypto/certificate.h"
#include "lib/crypto/create_certificate.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/test_util.h"
#include "lib/http/body.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/log/field.h"
#include "lib/time/clock.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/placeholders_body.h"
#include "modules/fernihttp/placeholders_tls.h"
#include "modules/fernihttp/request_body_limit.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {
namespace {

using lib::http::Request;

// Drives a coroutine to completion on the calling thread. The io_context is private to the call,
// so run() must come before get(): nothing else would advance the task, and get() would wait
// forever.
template <class T>
T runTask(lib::async::Task<T> task) {
  boost::asio::io_context io;
  std::future<T> result = lib::async::SpawnFuture(io.get_executor(), std::move(task));
  io.run();
  return result.get();
}

// Gives the whole body or the error that stopped it; bytes read before a failure are dropped, so a
// test cannot mistake a partial body for a complete one.
lib::async::Task<lib::Result<std::string>> readBody(lib::http::Body& body) {
  std::string out;
  if (lib::Error err = co_await lib::http::ReadAll(body, out)) co_return err;
  co_return out;
}

// A request as the road prepares it, with its state and replacer.
class RequestFixture {
 public:
  explicit RequestFixture(std::string_view target = "/") : handle_(r) {
    r.host = "example.com";
    r.remote_addr = "192.0.2.77:5000";
    r.local_addr = "127.0.0.1:8443";
    setTarget(target);
    state().start_mono = lib::async::Clock::now();
  }
  // Sets the raw target and the parsed URL together, because some names could otherwise answer
  // from a stale half. A target that does not parse marks the test as failed but lets it run on.
  void setTarget(std::string_view target) {
    r.request_uri = std::string(target);
    if (lib::Error err = lib::http::ParseRequestURIInto(target, r.url)) ADD_FAILURE() << err.message();
  }
  RequestState& state() { return *handle_.get(); }
  Replacer& repl() { return state().replacer(); }
  // Keeps the value's kind, which text() flattens to a string, so tests can tell an integer, a
  // null or an error from text that looks the same.
  std::optional<PlaceholderValue> get(std::string_view name) { return repl().Get(name); }
  // The text of a recognised name; "<unknown>" for one the provider does not know.
  std::string text(std::string_view name) { return repl().GetString(name).value_or("<unknown>"); }

  // Must stay declared before handle_: members are initialised in declaration order and destroyed
  // in reverse, so the handle is built on a live request and goes away before it.
  Request r;

 private:
  RequestStateHandle handle_;
};

TEST(HTTPPlaceholders, RequestNames) {
  RequestFixture f("/a/b/c.tar.gz?x=1&y=%20");
  f.r.host = "A.b.C:8443";
  f.r.header.Add("X-Multi", "one");
  f.r.header.Add("x-multi", "two");
  // Until a handler changes the request, "orig_" is the request itself.
  f.setTarget("/Orig/p%20q.txt?o=1");
  f.r.method = "GET";
  EXPECT_EQ(f.repl().ReplaceAll("{http.request.orig_method} {http.request.orig_uri.path.0}", ""), "GET Orig");
  // A rewrite saves the request first: "uri" follows the change, "orig_" does not.
  f.state().SaveOriginal(f.r);
  f.setTarget("/a/b/c.tar.gz?x=1&y=%20");
  f.r.method = "POST";
  f.state().SaveOriginal(f.r);  // saved once: a later change saves nothing

  // Labels count from the right and path segments from the left, so label 0 of "A.b.C" is "c" and
  // segment 0 of the path is "a". The escaped forms escape the percent sign too, turning "%20"
  // into "%2520". Segment 3 of a three-segment path is empty text, whereas "-1" and "x" are no
  // segment numbers and leave the name unrecognised.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http.request.method", "POST"},
      {"http.request.scheme", "http"},
      {"http.request.proto", "HTTP/1.1"},
      {"http.request.proto_name", "HTTP/1.1"},
      {"http.request.remote", "192.0.2.77:5000"},
      {"http.request.remote.host", "192.0.2.77"},
      {"http.request.remote.port", "5000"},
      {"http.request.local", "127.0.0.1:8443"},
      {"http.request.local.host", "127.0.0.1"},
      {"http.request.host", "A.b.C"},
      {"http.request.port", "8443"},
      {"http.request.hostport", "A.b.C:8443"},
      {"http.request.host.labels.0", "c"},
      {"http.request.host.labels.2", "a"},
      {"http.request.host.labels.3", ""},
      {"http.request.uri", "/a/b/c.tar.gz?x=1&y=%20"},
      {"http.request.uri_escaped", "%2Fa%2Fb%2Fc.tar.gz%3Fx%3D1%26y%3D%2520"},
      {"http.request.uri.path", "/a/b/c.tar.gz"},
      {"http.request.uri.path.dir", "/a/b/"},
      {"http.request.uri.path.file", "c.tar.gz"},
      {"http.request.uri.path.file.base", "c.tar"},
      {"http.request.uri.path.file.ext", ".gz"},
      {"http.request.uri.path.0", "a"},
      {"http.request.uri.path.2", "c.tar.gz"},
      {"http.request.uri.path.3", ""},
      {"http.request.uri.query", "x=1&y=%20"},
      {"http.request.uri.query_escaped", "x%3D1%26y%3D%2520"},
      {"http.request.uri.prefixed_query", "?x=1&y=%20"},
      {"http.request.uri.query.y", " "},
      {"http.request.header.x-MULTI", "one,two"},
      {"http.request.header.Absent", ""},
      {"http.request.orig_method", "GET"},
      {"http.request.orig_uri", "/Orig/p%20q.txt?o=1"},
      {"http.request.orig_uri.path", "/Orig/p q.txt"},
      {"http.request.orig_uri.path.dir", "/Orig/"},
      {"http.request.orig_uri.path.file", "p q.txt"},
      {"http.request.orig_uri.path.file_escaped", "p%20q.txt"},
      {"http.request.orig_uri.path.0", "Orig"},
      {"http.request.orig_uri.query", "o=1"},
      {"http.request.orig_uri.prefixed_query", "?o=1"},
      {"http.vars.client_ip", ""},
      {"http.vars.nothing", ""},
      // Not recognised at all.
      {"http.request.uri.path.-1", "<unknown>"},
      {"http.request.uri.path.x", "<unknown>"},
      {"http.request.host.labels.x", "<unknown>"},
      {"http.request.orig_uri.path.-2", "<unknown>"},
      {"http.request.nonsense", "<unknown>"},
      {"http.response.header.Server", "<unknown>"},  // no writer
      {"http.shutting_down", "<unknown>"},           // no server
      {"other.name", "<unknown>"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(f.text(name), want) << name;

  // Numbers where the text is one.
  EXPECT_EQ(f.get("http.request.port")->kind(), PlaceholderValue::Kind::kInt);
  EXPECT_EQ(f.get("http.request.port")->int64(), 8443);
  EXPECT_EQ(f.get("http.request.remote.port")->kind(), PlaceholderValue::Kind::kInt);
}

// Covers the shapes where neighbouring names part ways. For "/dir/" the file is empty, as nothing
// follows the last slash, but the base ignores trailing slashes and is "dir". "[::1]" has no port,
// does not split and keeps its brackets; "[::1]:443" splits and loses them. "/p?" keeps its
// question mark in the URI, yet has no query to prefix.
TEST(HTTPPlaceholders, PathAndHostShapes) {
  struct Case {
    std::string target, host;
    std::string_view name, want;
  };
  const Case cases[] = {
      {"/dir/", "h", "http.request.uri.path.file", ""},
      {"/dir/", "h", "http.request.uri.path.file.base", "dir"},
      {"/dir/", "h", "http.request.uri.path.file.ext", ""},
      {"/a.b/", "h", "http.request.uri.path.file.base", "a.b"},
      {"/", "h", "http.request.uri.path.file.base", "/"},
      {"/", "h", "http.request.uri.path.0", ""},
      {"/a b", "h", "http.request.uri.path_escaped", "%2Fa+b"},
      {"/p?", "h", "http.request.uri", "/p?"},
      {"/p?", "h", "http.request.uri.prefixed_query", ""},
      {"/%2F?q", "h", "http.request.uri", "/%2F?q"},
      {"/", "[::1]", "http.request.host", "[::1]"},
      {"/", "[::1]", "http.request.port", ""},
      {"/", "[::1]:443", "http.request.host", "::1"},
      {"/", "", "http.request.host.labels.0", ""},
      {"/", "Example.COM", "http.request.host.labels.1", "example"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one target or host from leaking into the next.
    RequestFixture f(c.target);
    f.r.host = c.host;
    EXPECT_EQ(f.text(c.name), c.want) << c.target << " " << c.host << " " << c.name;
  }
}

// Follows both choices in remoteHostPrefix. "24,64" gives the IPv4 peer 24 bits and the IPv6 peer
// 64, while a lone "32" serves IPv6 as well. "33" and "24,129" exceed the 32 and 128 bits of their
// families and give empty text. "@" comes back before its bits are looked at.
TEST(HTTPPlaceholders, RemoteHostPrefixes) {
  struct Case {
    std::string remote;
    std::string_view bits, want;
  };
  const Case cases[] = {
      {"192.0.2.77:5000", "24", "192.0.2.0/24"},
      {"192.0.2.77:5000", "24,64", "192.0.2.0/24"},
      {"192.0.2.77:5000", "33", ""},
      {"192.0.2.77:5000", "x", ""},
      {"192.0.2.77:5000", "-1", ""},
      {"[2001:db8::1]:5000", "24,64", "2001:db8::/64"},
      {"[2001:db8::1]:5000", "32", "2001:db8::/32"},
      {"[2001:db8::1]:5000", "24,129", ""},
      {"[fe80::1%eth0]:5000", "64", "fe80::/64"},
      {"192.0.2.77", "16", "192.0.0.0/16"},  // no port: the whole address
      {"@", "24", "@"},                      // no IP address: unchanged
  };
  for (const Case& c : cases) {
    RequestFixture f;
    f.r.remote_addr = c.remote;
    EXPECT_EQ(f.text("http.request.remote.host/" + std::string(c.bits)), c.want) << c.remote << " " << c.bits;
  }
}

TEST(HTTPPlaceholders, QueryParametersAndCookies) {
  // The three values of "a" are joined in query order although other pairs stand between them. The
  // key "sp%20ace" is decoded before it is compared, so it is asked for as "sp ace", and the plus
  // sign in its value becomes a space.
  RequestFixture f("/?a=1&a=2&sp%20ace=x+y&bad=%zz&semi=1;2&a=3");
  // "bad name" holds a space, which a cookie name may not, so that part is passed over. The fields
  // are searched in order, so the quoted "dark" here wins over "light" in the next field.
  f.r.header.Add("Cookie", "session=abc; Theme=\"dark\"; bad name=1");
  f.r.header.Add("Cookie", "theme=light; q=\"x\\y\"");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http.request.uri.query.a", "1,2,3"},
      {"http.request.uri.query.b", ""},
      {"http.request.uri.query.sp ace", "x y"},
      {"http.request.uri.query.bad", ""},   // does not decode: skipped
      {"http.request.uri.query.semi", ""},  // ";" in a pair: skipped
      {"http.request.cookie.session", "abc"},
      {"http.request.cookie.THEME", "dark"},  // the first of that name, unquoted
      {"http.request.cookie.q", ""},          // a backslash is no cookie byte
      {"http.request.cookie.none", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(f.text(name), want) << name;
}

// Serves as a place to keep response headers: status and body writes report success and discard
// what they are given.
class HeaderWriter final : public lib::http::ResponseWriter {
 public:
  lib::http::Header& Header() override { return header_; }
  lib::async::Task<lib::Error> WriteHeader(int) override { co_return lib::Error(); }
  lib::async::Task<lib::Error> Write(std::span<const char>) override { co_return lib::Error(); }

 private:
  lib::http::Header header_;
};

TEST(HTTPPlaceholders, ResponseHeadersVarsAndServerState) {
  RequestFixture f;
  HeaderWriter w;
  w.Header().Add("Cache-Control", "no-store");
  w.Header().Add("Cache-Control", "private");
  // Response header names are recognised once the state has a writer; without one the same kind of
  // name is unknown, as RequestNames checks.
  f.state().writer = &w;
  EXPECT_EQ(f.text("http.response.header.cache-control"), "no-store,private");
  EXPECT_EQ(f.text("http.response.header.X-None"), "");

  SetVar(f.r, "n", 42);
  // The variable comes back as an integer, not as its text, so its type survives the trip through
  // the placeholder.
  EXPECT_EQ(f.get("http.vars.n")->int64(), 42);

  Server server;
  f.state().server = &server;
  EXPECT_EQ(f.text("http.shutting_down"), "false");
  // Before a shutdown time is set the name is known but its value is null, which differs from a
  // duration of zero.
  EXPECT_TRUE(f.get("http.time_until_shutdown")->IsNull());
  server.setShutdownAt(lib::Now().Add(lib::kHour));
  EXPECT_EQ(f.text("http.shutting_down"), "true");
  // Time passes between setting the deadline and this lookup, so the test asks for a range above
  // zero and up to one hour, not an exact value.
  const lib::Duration left = f.get("http.time_until_shutdown")->duration();
  EXPECT_GT(left, lib::Duration(0));
  EXPECT_LE(left, lib::kHour);

  EXPECT_EQ(f.get("http.request.duration")->kind(), PlaceholderValue::Kind::kDuration);
  EXPECT_GE(f.get("http.request.duration")->duration(), lib::Duration(0));
  EXPECT_EQ(f.get("http.request.duration_ms")->kind(), PlaceholderValue::Kind::kFloat64);
}

// The server remembers recent peers' client addresses: with far more peers
// than it keeps, each request still gets its own peer's address.
TEST(HTTPPlaceholders, EveryPeerGetsItsOwnClientAddress) {
  Server server;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 600; ++i) {
      const bool v6 = i % 5 == 0;
      const std::string host = v6 ? lib::Sprintf("fe80::%d", i + 1) : lib::Sprintf("10.0.%d.%d", i / 200, i % 200);
      const std::string peer =
          v6 ? lib::Sprintf("[%s%%eth0]:%d", host, 40000 + i % 7) : lib::Sprintf("%s:%d", host, 40000 + i % 7);
      RequestFixture f;
      f.r.remote_addr = peer;
      f.state().server = &server;
      ASSERT_EQ(f.text("http.vars.client_ip"), host) << peer << " in round " << round;
    }
  }
}

TEST(HTTPPlaceholders, RequestIDIsMadeOnceAndLogged) {
  RequestFixture f;
  // Must run before the first lookup of the ID: the variable does not exist until the placeholder
  // is asked for, and that lookup stores it.
  EXPECT_EQ(GetVar(f.r, "uuid"), nullptr);
  const std::string id = f.text("http.request.uuid");
  // A UUID in text form is 32 hex digits and 4 hyphens. Its groups have 8, 4, 4, 4 and 12 digits,
  // so the version digit opens the third group at index 8 + 1 + 4 + 1 = 14.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(lib::UUID::Parse(id).ok());
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(f.text("http.request.uuid"), id);
  EXPECT_EQ(f.text("http.vars.uuid"), id);

  int uuid_fields = 0;
  for (const lib::log::Field& field : f.state().extra_log_fields().fields()) {
    if (field.key() != "uuid") continue;
    ++uuid_fields;
    EXPECT_EQ(field.stringValue(), id);
  }
  // The ID was looked up several times above, under two names, so a count of one shows that
  // repeated lookups do not add further log fields.
  EXPECT_EQ(uuid_fields, 1);

  RequestFixture other;
  EXPECT_NE(other.text("http.request.uuid"), id);
}

// Endings of "http.request.tls." names that must be recognised with or without TLS. The last one
// carries an index, which takes a different form from the plain list names.
const std::string_view kTLSNames[] = {
    "ech", "proto", "proto_mutual", "resumed", "version", "server_name", "cipher_suite",
    "client.subject", "client.issuer", "client.serial", "client.fingerprint", "client.public_key",
    "client.public_key_sha256", "client.certificate_pem", "client.certificate_der_base64",
    "client.san.dns_names", "client.san.emails", "client.san.ips", "client.san.uris", "client.san.uris.3",
};

TEST(HTTPPlaceholders, TLSNamesOnAPlainRequest) {
  RequestFixture f;
  for (std::string_view rest : kTLSNames) {
    std::optional<PlaceholderValue> v = f.get("http.request.tls." + std::string(rest));
    ASSERT_TRUE(v.has_value()) << rest;
    // Without TLS a known name gives null rather than being unknown.
    EXPECT_TRUE(v->IsNull()) << rest;
  }
  // These are near misses of real names: an index that is no number, an empty index after the dot,
  // and a list name with a letter too many. They must stay unknown even though no TLS data is
  // there to look at.
  for (std::string_view rest : {"bogus", "client.bogus", "client.san.other", "client.san.dns_names.x",
                                "client.san.dns_names.", "client.san.dns_namesx"})
    EXPECT_FALSE(f.get("http.request.tls." + std::string(rest)).has_value()) << rest;
  EXPECT_EQ(f.text("http.request.scheme"), "http");
}

std::string hex(const lib::crypto::SHA256Digest& d) {
  return lib::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(HTTPPlaceholders, TLSNamesWithAndWithoutAClientCertificate) {
  namespace crypto = lib::crypto;
  crypto::testing::Issued root = crypto::testing::MakeRoot("Test Root");
  crypto::PrivateKey key = *crypto::GenerateKey(crypto::KeyType::kP256);
  crypto::CertificateTemplate t;
  t.subject.common_name = "client.test";
  t.subject.organization = {"Acme"};
  // The explicit length keeps the zero byte, which would otherwise end the literal. The two bytes
  // read as a big-endian number: 1 * 256 + 0.
  t.serial = std::string("\x01\x00", 2);  // 256
  t.not_before = lib::Now().Add(-lib::kHour);
  t.not_after = lib::Now().Add(lib::kHour);
  t.sans.dns_names = {"a.test", "b.test"};
  t.sans.email_addresses = {"me@a.test"};
  t.sans.ip_addresses = {"192.0.2.1"};
  t.sans.uris = {"spiffe://a.test/me"};
  crypto::Certificate cert = *crypto::CreateCertificate(t, key.Public(), root.cert, root.key);

  // The test keeps its own pointer to the connection state it puts on the request, so the changes
  // made further down are seen by the same fixture without setting it again.
  auto cs = std::make_shared<lib::tls::ConnectionState>();
  cs->version = 0x0304;
  cs->cipher_suite = 0x1301;
  cs->negotiated_protocol = "h2";
  cs->server_name = "example.com";
  cs->peer_certificates = {cert};
  RequestFixture f;
  f.r.tls = cs;

  const std::string point = *marshalPublicKey(key.Public());
  // The wanted values are computed from the certificate and key made above, since both differ from
  // run to run. The upper-case name shows that this part of a placeholder is matched in any case,
  // and index 5 of a two-entry list gives empty text instead of an unknown name.
  const std::pair<std::string_view, std::string> cases[] = {
      {"ech", "false"},
      {"proto", "h2"},
      {"proto_mutual", "true"},
      {"resumed", "false"},
      {"version", "tls1.3"},
      {"server_name", "example.com"},
      {"cipher_suite", "TLS_AES_128_GCM_SHA256"},
      {"client.subject", "CN=client.test,O=Acme"},
      {"client.issuer", "CN=Test Root"},
      {"client.serial", "256"},
      {"client.fingerprint", hex(cert.SHA256Fingerprint())},
      {"client.public_key", lib::HexEncode(point)},
      {"client.public_key_sha256", hex(crypto::SHA256(point))},
      {"client.certificate_pem", crypto::PemEncode("CERTIFICATE", cert.DER())},
      {"client.certificate_der_base64", lib::kBase64Std.Encode(cert.DER())},
      {"client.san.dns_names", "[a.test b.test]"},
      {"CLIENT.SAN.DNS_NAMES.1", "b.test"},
      {"client.san.dns_names.5", ""},
      {"client.san.emails.0", "me@a.test"},
      {"client.san.ips.0", "192.0.2.1"},
      {"client.san.uris.0", "spiffe://a.test/me"},
  };
  for (const auto& [rest, want] : cases) EXPECT_EQ(f.text("http.request.tls." + std::string(rest)), want) << rest;
  EXPECT_EQ(f.text("http.request.scheme"), "https");
  // An uncompressed P-256 point is the byte 4 followed by two 32-byte coordinates, 65 bytes in
  // all.
  EXPECT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], '\x04');

  // A TLS connection whose client sent no certificate.
  cs->peer_certificates.clear();
  // A cipher suite code without a known name is shown as hexadecimal.
  cs->cipher_suite = 0xabcd;
  // Names about a missing certificate stay recognised on a TLS connection. The subject, issuer and
  // key are empty and a whole SAN list prints as "[]", but the fingerprint is still a full-length
  // digest.
  const std::pair<std::string_view, std::string_view> none[] = {
      {"cipher_suite", "0xABCD"},
      {"client.subject", ""},
      {"client.issuer", ""},
      {"client.fingerprint", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"client.public_key", ""},
      {"client.san.dns_names", "[]"},
      {"client.san.dns_names.0", ""},
  };
  for (const auto& [rest, want] : none) EXPECT_EQ(f.text("http.request.tls." + std::string(rest)), want) << rest;
}

TEST(HTTPPlaceholders, PublicKeyBytesAreTheKeyOfTheSubjectPublicKeyInfo) {
  namespace crypto = lib::crypto;
  struct Case {
    crypto::KeyType type;
    size_t size;  // 0: any
  };
  // The elliptic curve sizes are one marker byte plus two coordinates: 1 + 2 * 32 = 65 and 1 + 2 *
  // 48 = 97. An Ed25519 key is its 32 bytes alone. The RSA encoding has no size fixed here, so
  // just the suffix check below applies to it.
  const Case cases[] = {
      {crypto::KeyType::kP256, 65}, {crypto::KeyType::kP384, 97}, {crypto::KeyType::kEd25519, 32},
      {crypto::KeyType::kRSA2048, 0}};
  for (const Case& c : cases) {
    crypto::PublicKey pub = crypto::GenerateKey(c.type)->Public();
    lib::Result<std::string> bytes = marshalPublicKey(pub);
    ASSERT_TRUE(bytes.ok()) << crypto::KeyTypeName(c.type) << ": " << bytes.error().message();
    if (c.size) {
      EXPECT_EQ(bytes->size(), c.size) << crypto::KeyTypeName(c.type);
    }
    // The key's own encoding is what the subject public key info carries last.
    EXPECT_TRUE(pub.MarshalPKIX()->ends_with(*bytes)) << crypto::KeyTypeName(c.type);
  }
  // A default-constructed key holds nothing to encode, so an error is wanted rather than an empty
  // string.
  EXPECT_FALSE(marshalPublicKey(crypto::PublicKey()).ok());
  EXPECT_EQ(tlsProtocolName(0x0301), "tls1.0");
  EXPECT_EQ(tlsProtocolName(0x0305), "0x0305");
}

// A body that gives its bytes in small pieces, then fails or ends.
class PieceBody final : public lib::http::Body {
 public:
  PieceBody(std::string data, lib::Error end) : data_(std::move(data)), end_(std::move(end)) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    // The end is reported again on each further read, so a reader that asks once more gets the
    // same answer. An empty end_ stands for a normal end of the body.
    if (pos_ >= data_.size()) co_return end_ ? end_ : lib::ErrEOF();
    // At most three bytes per read, however large the buffer: "hello, body" arrives as 3, 3, 3 and
    // 2, which makes the prefetch loop gather it over several rounds.
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  lib::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
  lib::Error end_;
};

TEST(HTTPPlaceholders, BodyReadAheadIsKeptForLaterReaders) {
  RequestFixture f;
  EXPECT_EQ(f.text("http.request.body"), "");  // no body

  // The test holds on to the source because the prefetch puts another body in its place on the
  // request, and closed has to be checked afterwards.
  auto source = std::make_shared<PieceBody>("hello, body", lib::Error());
  f.r.body = source;
  // A negative length means undeclared, so the prefetch cannot size its reads by it and must find
  // the end by reading.
  f.r.content_length = -1;
  std::optional<PlaceholderValue> early = f.get("http.request.body");
  ASSERT_EQ(early->kind(), PlaceholderValue::Kind::kError);
  EXPECT_TRUE(lib::Is(early->error(), ErrRequestBodyNotPrefetched()));

  EXPECT_FALSE(runTask(PrefetchRequestBody(f.r)));
  EXPECT_TRUE(source->closed);
  EXPECT_EQ(f.text("http.request.body"), "hello, body");
  EXPECT_EQ(f.text("http.request.body"), "hello, body");
  EXPECT_EQ(f.text("http.request.body_base64"), "aGVsbG8sIGJvZHk=");
  EXPECT_FALSE(runTask(PrefetchRequestBody(f.r)));  // already read ahead: unchanged

  // Reading the body to its end moves the reader's position but leaves the held bytes alone, which
  // is why the placeholder still gives the full text after this read and the close.
  EXPECT_EQ(*runTask(readBody(*f.r.body)), "hello, body");
  EXPECT_TRUE(f.r.body->Close().ok());
  EXPECT_EQ(f.text("http.request.body"), "hello, body");
}

TEST(HTTPPlaceholders, BodyFailures) {
  const lib::Error too_large("http: request body too large");
  struct Case {
    std::string name;
    std::string data;
    int64_t content_length;
    lib::Error end;       // what the source reports after its data
    int64_t limit;
    bool limited;         // the value is a RequestBodyLimitError
    std::string kept;     // else: the bytes kept as the body
  };
  // With a limit of 10, a declared 11 is refused before a read. The undeclared 11 bytes are read
  // up to one past the limit and then refused, while 10 bytes meet the end of the body and are
  // kept. The 413 from an earlier handler becomes a limit error, but a broken connection does not:
  // its 6 bytes stay as the body.
  const Case cases[] = {
      {"declared length over the cap", std::string(11, 'x'), 11, {}, 10, true, ""},
      {"chunked body over the cap", std::string(11, 'x'), -1, {}, 10, true, ""},
      {"exactly the cap", std::string(10, 'x'), -1, {}, 10, false, std::string(10, 'x')},
      {"an earlier handler's limit", "abcdef", -1, StatusError(413, too_large), 1 << 20, true, ""},
      {"a broken connection", "abcdef", 20, lib::ErrUnexpectedEOF(), 1 << 20, false, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFixture f;
    auto source = std::make_shared<PieceBody>(c.data, c.end);
    f.r.body = source;
    f.r.content_length = c.content_length;
    lib::Error err = runTask(PrefetchRequestBody(f.r, c.limit));
    EXPECT_TRUE(source->closed);
    if (!c.limited) {
      EXPECT_FALSE(err);
      EXPECT_EQ(f.text("http.request.body"), c.kept);
      // The broken connection declared 20 bytes and delivered 6, so the length must now say 6. An
      // undeclared length stays -1 even though the size is known by then.
      EXPECT_EQ(f.r.content_length, c.content_length < 0 ? -1 : int64_t(c.kept.size()));
      EXPECT_EQ(*runTask(readBody(*f.r.body)), c.kept);
      continue;
    }
    const RequestBodyLimitError* limit = AsRequestBodyLimitError(err);
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->StatusCode(), 413);
    // One message fits all the limited cases because the prefetch takes the cause out of an
    // earlier handler's 413 before wrapping it again.
    EXPECT_EQ(err.message(), "request body: http: request body too large");
    for (std::string_view name : {"http.request.body", "http.request.body_base64"}) {
      std::optional<PlaceholderValue> v = f.get(name);
      ASSERT_EQ(v->kind(), PlaceholderValue::Kind::kError) << name;
      EXPECT_NE(AsRequestBodyLimitError(v->error()), nullptr) << name;
      EXPECT_EQ(ToString(*v), "request body: http: request body too large") << name;
    }
    // The body is not restored: reading it fails the way a limit does.
    lib::Result<std::string> rest = runTask(readBody(*f.r.body));
    ASSERT_FALSE(rest.ok());
    // A later reader gets a 413 handler error, not the RequestBodyLimitError itself, so code that
    // handles an ordinary size limit needs no special case for a body read ahead.
    const HandlerError* he = AsHandlerError(rest.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->status_code, 413);
  }
}

TEST(HTTPPlaceholders, BodyReadAheadOnACopyReachesTheRequestThePlaceholdersRead) {
  RequestFixture f;
  f.r.body = lib::http::BodyFromString("shared");
  f.r.content_length = 6;
  // The copy shares the body and the state, and that state still points at f.r. The prefetch
  // replaces the body of the copy and, finding the old body on f.r, replaces it there as well;
  // otherwise the placeholders would report that nothing was read ahead.
  Request copy = f.r;  // what a handler passes on
  EXPECT_FALSE(runTask(PrefetchRequestBody(copy)));
  EXPECT_EQ(f.text("http.request.body"), "shared");
  EXPECT_EQ(f.r.body, copy.body);
  // The test is a plain substring search, so "http.request.body_base64" matches through its first
  // part.
  EXPECT_TRUE(MentionsRequestBody("x {http.request.body_base64} y"));
  EXPECT_FALSE(MentionsRequestBody("{http.request.uri}"));
}

}  // namespace
}  // namespace ferni::fernihttp
