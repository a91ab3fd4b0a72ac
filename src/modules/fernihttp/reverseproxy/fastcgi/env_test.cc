// The CGI environment built from a request: the split path, addresses and
// ports, header variables, configured overrides, the path checks, and the
// environment as it shows in logs.
#include <gtest/gtest.h>

#include "lib/http/url.h"
#include "lib/log/json_writer.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/reverseproxy/fastcgi/fastcgi.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {
namespace {

// Checks the variable list by itself and then as buildEnv fills it from hand-made requests.
// request() and transport() supply a parsed target and a transport with root /srv that has not
// been provisioned, and var() reads a variable back as text. The first two tests drive envVars
// directly, for its order and its wire form, and the others compare single variables or the error
// of a refused path. The last test also passes the finished environment on to loggableEnv to see
// what a log would show.
lib::http::Request request(std::string_view target, std::string host = "example.com") {
  lib::http::Request r;
  lib::Result<lib::http::URL> u = lib::http::ParseRequestURI(target);
  if (!u) std::abort();
  r.url = *u;
  r.host = std::move(host);
  r.remote_addr = "192.0.2.7:4321";
  return r;
}

// Sets the root directly without provisioning, so buildEnv expands the root text itself and uses
// no compiled template.
Transport transport(std::vector<std::string> split = {".php"}) {
  Transport t;
  t.root = "/srv";
  t.split_path = std::move(split);
  return t;
}

// The marker tells a variable that is absent from one that is present but empty, which the tables
// below rely on for PATH_TRANSLATED.
std::string var(const envVars& e, std::string_view name) {
  const std::optional<std::string_view> v = e.Get(name);
  return v ? std::string(*v) : "<unset>";
}

TEST(FastCGIEnv, VariablesKeepOrderThroughChanges) {
  envVars e;
  e.Append("A", "1");
  // The last argument is the index where header variables begin, here just after A. The second
  // X-Forwarded-For joins the first in its place, in spite of the different case and the
  // User-Agent between them.
  e.AddHeader("x-forwarded-for", "a", 1);
  e.AddHeader("User-Agent", "ua", 1);
  e.AddHeader("X-Forwarded-For", "b", 1);
  // Values long enough that the text moves as it grows.
  for (int i = 0; i < 50; ++i) e.Set("A", std::string(100 + i, 'v'));
  // The new value is a view into the list's own text, which may move while B is added; B must
  // still get all 149 bytes of the last A.
  e.Set("B", *e.Get("A"));
  // Shrinking A again must change neither its place in the order nor the value of B.
  e.Set("A", "2");
  std::vector<std::string> got;
  // Values are cut to 8 characters to keep the expectation short; the full length of B is checked
  // separately.
  for (const envVars::Item& item : e) got.push_back(std::string(item.first) + "=" + std::string(item.second).substr(0, 8));
  EXPECT_EQ(got, (std::vector<std::string>{"A=2", "HTTP_X_FORWARDED_FOR=a, b", "HTTP_USER_AGENT=ua", "B=vvvvvvvv"}));
  EXPECT_EQ(e.Get("B")->size(), 149u);
  EXPECT_FALSE(e.Get("C"));
}

// Each variable's pair on the wire says what the variable holds, through
// joins and replacements that change how its lengths are written.
TEST(FastCGIEnv, WireMatchesVariables) {
  envVars e;
  e.Append("A", "1");
  // 120 bytes fit a one-byte length. Joined with a comma, a space and 10 more the value has 132,
  // so its length has to be rewritten in four bytes.
  e.AddHeader("Accept", std::string(120, 'a'), 1);
  e.AddHeader("X", "x", 1);
  e.AddHeader("ACCEPT", std::string(10, 'b'), 1);  // joined past 127 bytes
  // Goes from a one-byte to a four-byte length by replacement, and in the next line a value is
  // replaced by an empty one.
  e.Set("A", std::string(200, 'c'));
  e.Set("HTTP_X", "");
  e.Set(std::string(130, 'N'), "v");
  // Reads one length and drops it from the front of the view, so that a second call finds the
  // value's length and what remains is the name and the value.
  const auto size = [](std::string_view& w) -> std::size_t {
    const auto b = static_cast<unsigned char>(w[0]);
    if (b < 128) {
      w.remove_prefix(1);
      return b;
    }
    const std::size_t n = (std::size_t{b} & 0x7f) << 24 | std::size_t{static_cast<unsigned char>(w[1])} << 16 |
                          std::size_t{static_cast<unsigned char>(w[2])} << 8 | static_cast<unsigned char>(w[3]);
    w.remove_prefix(4);
    return n;
  };
  // A, HTTP_ACCEPT, HTTP_X and the long name: joins and replacements add no entries.
  ASSERT_EQ(e.size(), 4u);
  for (std::size_t i = 0; i < e.size(); ++i) {
    std::string_view w = e.wire(i);
    EXPECT_EQ(w.size(), e.wireLen(i));
    const std::size_t n = size(w), v = size(w);
    // Nothing may follow the two texts, and the substr calls below need the lengths to be right.
    ASSERT_EQ(n + v, w.size());
    EXPECT_EQ(w.substr(0, n), e[i].first);
    EXPECT_EQ(w.substr(n), e[i].second);
  }
  std::string joined(120, 'a');
  joined.append(", ").append(10, 'b');
  EXPECT_EQ(*e.Get("HTTP_ACCEPT"), joined);
  EXPECT_EQ(*e.Get("HTTP_X"), "");
  EXPECT_EQ(e.Get("A")->size(), 200u);
}

TEST(FastCGIEnv, SplitPath) {
  struct Case {
    std::vector<std::string> split;
    std::string target;
    std::string script_name, document_uri, path_info, script_filename, path_translated;
  };
  // A suffix matches at its first place even in the middle of a name: /a.php.txt/b.php is cut
  // after /a.php, and .txt/b.php becomes path info. The case of the path is kept although matching
  // ignores it. With no suffixes the script is empty and its file name is just the root. Without
  // path info PATH_TRANSLATED is not set at all, while PATH_INFO is present and empty.
  const Case cases[] = {
      {{".php"}, "/index.php/foo/bar", "/index.php", "/index.php", "/foo/bar", "/srv/index.php", "/srv/foo/bar"},
      {{".php"}, "/INDEX.PHP", "/INDEX.PHP", "/INDEX.PHP", "", "/srv/INDEX.PHP", "<unset>"},
      {{".php"}, "/caf%C3%A9.php/x", "/café.php", "/café.php", "/x", "/srv/café.php", "/srv/x"},
      {{".php"}, "/a.php.txt/b.php", "/a.php", "/a.php", ".txt/b.php", "/srv/a.php", "/srv/.txt/b.php"},
      {{".php5", ".php"}, "/x.php/y.php5", "/x.php/y.php5", "/x.php/y.php5", "", "/srv/x.php/y.php5", "<unset>"},
      {{}, "/index.php/foo", "", "", "/index.php/foo", "/srv", "/srv/index.php/foo"},
      {{".php"}, "/no/script/here", "/no/script/here", "/no/script/here", "", "/srv/no/script/here", "<unset>"},
      {{".php"}, "/a//b/../c.php", "/a/c.php", "/a/c.php", "", "/srv/a/c.php", "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    lib::Result<envVars> e = transport(c.split).buildEnv(request(c.target));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(var(*e, "SCRIPT_NAME"), c.script_name);
    EXPECT_EQ(var(*e, "DOCUMENT_URI"), c.document_uri);
    EXPECT_EQ(var(*e, "PATH_INFO"), c.path_info);
    EXPECT_EQ(var(*e, "SCRIPT_FILENAME"), c.script_filename);
    EXPECT_EQ(var(*e, "PATH_TRANSLATED"), c.path_translated);
  }
}

TEST(FastCGIEnv, RefusedPaths) {
  struct Case {
    std::string target;
    std::string message;
  };
  // The first two are refused for the script path itself, because of the colon and the Windows
  // short name. The third reads as /y.php once decoded and normalized, but as /x.php when
  // normalized while still escaped.
  const Case cases[] = {
      {"/c:/x.php", "illegal script path"},
      {"/PROGRA~1/x.php", "illegal script path"},
      // The encoded separator and dot segment would name another script.
      {"/x.php%2F..%2Fy.php", "escaped and decoded paths select different scripts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    lib::Result<envVars> e = transport().buildEnv(request(c.target));
    ASSERT_FALSE(e);
    // The refusal must carry its HTTP status, so the error is unwrapped and not just tested for
    // failure.
    const HandlerError* he = AsHandlerError(e.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->status_code, 400);
    EXPECT_EQ(he->err.message(), c.message);
  }
  // An encoded separator inside the script's own name still names it.
  EXPECT_TRUE(transport().buildEnv(request("/a%2Fb.php/x")));
}

TEST(FastCGIEnv, AddressesHeadersAndOverrides) {
  Transport t = transport();
  // One configured name replaces a computed variable, the other is new; both count as configured
  // when the log is written below.
  t.env = {{"SCRIPT_FILENAME", "/elsewhere.php"}, {"APP_SECRET", "s3cret"}};
  lib::http::Request r = request("/i.php?a=1&b=2", "localhost:8080");
  // The IPv6 form has colons of its own and brackets, which must be gone from REMOTE_ADDR.
  r.remote_addr = "[::1]:5000";
  r.local_addr = "127.0.0.1:8080";
  r.method = "patch";
  // Has to disappear: the check below expects HTTP_PROXY to be unset, not empty.
  r.header.Add("Proxy", "http://evil");
  r.header.Add("X-Forwarded-For", "a");
  r.header.Add("X-Forwarded-For", "b");
  r.header.Add("Authorization", "Basic Zm9vOmJhcg==");
  lib::Result<envVars> e = t.buildEnv(r);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(var(*e, "REMOTE_ADDR"), "::1");
  EXPECT_EQ(var(*e, "REMOTE_PORT"), "5000");
  EXPECT_EQ(var(*e, "SERVER_NAME"), "localhost");
  EXPECT_EQ(var(*e, "SERVER_PORT"), "8080");
  EXPECT_EQ(var(*e, "SERVER_ADDR"), "127.0.0.1");
  EXPECT_EQ(var(*e, "HTTP_HOST"), "localhost:8080");
  EXPECT_EQ(var(*e, "QUERY_STRING"), "a=1&b=2");
  EXPECT_EQ(var(*e, "REQUEST_URI"), "/i.php?a=1&b=2");
  EXPECT_EQ(var(*e, "HTTP_PROXY"), "<unset>");
  EXPECT_EQ(var(*e, "HTTP_X_FORWARDED_FOR"), "a, b");
  EXPECT_EQ(var(*e, "SCRIPT_FILENAME"), "/elsewhere.php");
  EXPECT_EQ(var(*e, "REQUEST_SCHEME"), "http");
  EXPECT_EQ(var(*e, "HTTPS"), "<unset>");

  // Over TLS without a port in Host.
  lib::http::Request tls = request("/i.php", "example.com");
  auto state = std::make_shared<lib::tls::ConnectionState>();
  // The two numbers are the TLS 1.3 version and one of its cipher suites, expected below by name.
  state->version = 0x0304;
  state->cipher_suite = 0x1301;
  tls.tls = state;
  lib::Result<envVars> te = transport().buildEnv(tls);
  ASSERT_TRUE(te);
  EXPECT_EQ(var(*te, "SERVER_PORT"), "443");
  EXPECT_EQ(var(*te, "HTTPS"), "on");
  EXPECT_EQ(var(*te, "SSL_PROTOCOL"), "TLSv1.3");
  EXPECT_EQ(var(*te, "SSL_CIPHER"), "TLS_AES_128_GCM_SHA256");
  lib::Result<envVars> plain = transport().buildEnv(request("/i.php", "example.com"));
  EXPECT_EQ(var(*plain, "SERVER_PORT"), "80");

  // In logs: credentials and configured values are hidden unless allowed.
  auto shared = std::make_shared<const envVars>(std::move(*e));
  auto names = std::make_shared<const envNames>(envNames{"SCRIPT_FILENAME", "APP_SECRET"});
  const lib::log::EncoderConfig config;  // the writer keeps a reference to it
  // With credentials off, the Authorization value and the configured secret show as empty strings
  // under their names. An ordinary header such as X-Forwarded-For is written in full either way.
  for (bool creds : {false, true}) {
    std::string out;
    lib::log::JSONWriter enc(out, config, false);
    ASSERT_FALSE(loggableEnv(shared, names, creds).MarshalLogObject(enc));
    EXPECT_NE(out.find(creds ? R"("HTTP_AUTHORIZATION":"Basic Zm9vOmJhcg==")" : R"("HTTP_AUTHORIZATION":"")"),
              std::string::npos) << out;
    EXPECT_NE(out.find(creds ? R"("APP_SECRET":"s3cret")" : R"("APP_SECRET":"")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("HTTP_X_FORWARDED_FOR":"a, b")"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy::fastcgi
