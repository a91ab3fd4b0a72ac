/*
 * Checks the protocol matcher against requests of several HTTP versions, with and without TLS, and
 * then its JSON and directive forms. Each request is built from a small description that names
 * only what differs from plain HTTP/1.1. Both match methods are called for every case and must
 * agree. Parsing results are compared as JSON text or as the error message.
 */
#include "modules/fernihttp/matchers/protocol.h"

#include <gtest/gtest.h>

#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using fernihttp::testing::JSONOf;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::Tokens;

// The defaults describe HTTP/1.1 without TLS or content type, so a case lists only its
// differences, in this field order.
struct Req {
  int major = 1, minor = 1;
  bool tls = false;
  std::string content_type;
};

lib::http::Request request(const Req& q) {
  lib::http::Request r = MakeRequest("GET", "/");
  r.proto_major = q.major;
  r.proto_minor = q.minor;
  // A default connection state is enough, since the matcher only asks whether the pointer is set.
  if (q.tls) r.tls = std::make_shared<lib::tls::ConnectionState>();
  // With no content type given the header stays absent, which is how the "grpc" case on h2 tests a
  // request without one.
  if (!q.content_type.empty()) r.header.Set("Content-Type", q.content_type);
  return r;
}

TEST(MatchProtocol, Matching) {
  // h2 and h3 carry TLS as well, so they also serve as "https" requests.
  const Req h10{1, 0}, h11{1, 1}, h2{2, 0, true}, h3{3, 0, true}, h11tls{1, 1, true};
  struct Case {
    std::string protocol;
    Req req;
    bool want;
  };
  // Each version is tried with its exact word and with the "+" form from both sides: "http/1.1+"
  // refuses 1.0 and accepts 1.1, 2 and 3, while plain "http/2" refuses 3.
  const Case cases[] = {
      {"http", h11, true},
      {"http", h11tls, false},
      {"https", h11tls, true},
      {"https", h3, true},
      {"https", h11, false},
      {"grpc", {2, 0, true, "application/grpc+proto"}, true},
      {"grpc", {2, 0, true, "application/grpc"}, true},
      {"grpc", {2, 0, true, "application/json"}, false},
      {"grpc", h2, false},
      {"http/1.0", h10, true},
      {"http/1.0", h11, false},
      {"http/1.0+", h10, true},
      {"http/1.0+", h3, true},
      {"http/1.1", h11, true},
      {"http/1.1", h2, false},
      {"http/1.1+", h10, false},
      {"http/1.1+", h11, true},
      {"http/1.1+", h2, true},
      {"http/1.1+", h3, true},
      {"http/2", h2, true},
      {"http/2", h3, false},
      {"http/2+", h3, true},
      {"http/2+", h11, false},
      {"http/3", h3, true},
      {"http/3+", h2, false},
      // Compared as configured: other spellings never match.
      {"HTTPS", h11tls, false},
      {"HTTP/2", h2, false},
      {"", h11, false},
      {"spdy", h11, false},
  };
  for (const Case& c : cases) {
    MatchProtocol m;
    m.protocol = c.protocol;
    lib::http::Request r = request(c.req);
    lib::Result<bool> got = m.MatchWithError(r);
    // Unknown words such as "spdy" must give false without an error, so this holds for the whole
    // table.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.protocol << " HTTP/" << c.req.major << "." << c.req.minor << " " << c.req.tls;
    EXPECT_EQ(m.Match(r), c.want);
  }
}

TEST(MatchProtocol, JSONAndVoviridod) {
  MatchProtocol m;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"("https")", m));
  EXPECT_EQ(JSONOf(m), R"("https")");
  // The JSON form is a bare string, so a list is refused even with a single entry.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"(["https"])", m));
  EXPECT_TRUE(GetModule("http.matchers.protocol").ok());

  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  const Case cases[] = {
      {"protocol https", R"("https")"},
      {"protocol http\nprotocol grpc", R"("grpc")"},
      {"protocol HTTP/2", R"("HTTP/2")"},
      {"protocol", "expected exactly one protocol, at Testfile:1"},
      {"protocol http https", "expected exactly one protocol, at Testfile:1"},
      {"protocol http {\n}", "expected exactly one protocol, at Testfile:1"},
      {"protocol http\nprotocol", "expected exactly one protocol, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = Tokens(c.text);
    MatchProtocol parsed;
    lib::Error err = parsed.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : JSONOf(parsed), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
