/*
 * Checks the URL pattern matcher from configuration to published placeholders. The match table
 * decodes JSON, provisions a matcher, sends it a request with a given target, Host and TLS state,
 * and then compares both the verdict and the placeholders. The other tests pin down error texts,
 * the slash merging rule, matching without request state, the expression constructor, and the JSON
 * and Voviridod forms. Error messages are compared whole, so rewording one in the matcher means
 * changing it here too.
 */
#include "modules/fernihttp/matchers/url_pattern.h"

#include <gtest/gtest.h>

#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

// Throws on a provisioning error because a gtest ASSERT cannot be used in a function that returns
// a value; the test then fails with the error's text.
MatchURLPattern provisioned(std::string_view json) {
  MatchURLPattern m = decoded<MatchURLPattern>(json);
  Context ctx;
  if (lib::Error err = m.Provision(ctx)) throw std::runtime_error(err.message());
  return m;
}

TEST(MatchURLPattern, MatchTable) {
  // One request against one matcher. The target is the request path with its query, still escaped,
  // and host is the Host value with its port, if any.
  struct Case {
    std::string json;
    std::string target;
    std::string host;
    bool tls;
    // "" for no match, else placeholder=value pairs that must be set.
    std::vector<std::pair<std::string, std::string>> want;
    // Stated apart from want, because a pattern can match without a placeholder worth checking.
    bool match;
  };
  // Placeholder names here leave out the prefix "http.url_pattern.". Numbers count the unnamed
  // groups within one component, so "port.0" and "protocol.0" can both come from the same pattern.
  const Case cases[] = {
      // A path-only pattern takes any protocol, host and port.
      {R"({"pattern":"/users/:id"})", "/users/42", "example.com:8080", false,
       {{"pathname.id", "42"}, {"protocol.0", "http"}, {"hostname.0", "example.com"}, {"port.0", "8080"},
        {"search.0", ""}, {"hash.0", ""}},
       true},
      {R"({"pattern":"/users/:id"})", "/users/42", "other.test", true, {{"pathname.id", "42"}, {"protocol.0", "https"}},
       true},
      {R"({"pattern":"/users/:id"})", "/users/42/x", "other.test", true, {}, false},
      // With a base URL only its protocol, host and port match.
      {R"({"pattern":"/users/:id","base_url":"https://example.com"})", "/users/7", "example.com", true,
       {{"pathname.id", "7"}}, true},
      {R"({"pattern":"/users/:id","base_url":"https://example.com"})", "/users/7", "example.com", false, {}, false},
      {R"({"pattern":"/users/:id","base_url":"https://example.com"})", "/users/7", "example.com:8443", true, {},
       false},
      // The Host, port included, is the base: a host pattern must allow the port.
      {R"({"pattern":"https://example.com/x"})", "/x", "example.com:443", true, {}, true},
      {R"({"pattern":"https://example.com/x"})", "/x", "example.com:8443", true, {}, false},
      {R"({"pattern":"https://example.com:*/x"})", "/x", "example.com:8443", true, {{"port.0", "8443"}}, true},
      {R"({"pattern":"https://:sub.example.com/x"})", "/x", "API.example.com", true, {{"hostname.sub", "api"}}, true},
      // Runs of slashes merge unless the pattern's path asks for them.
      {R"({"pattern":"/a/b"})", "//a///b", "h", false, {}, true},
      {R"({"pattern":"/a//b"})", "/a//b", "h", false, {}, true},
      {R"({"pattern":"/a//b"})", "/a/b", "h", false, {}, false},
      {R"({"pattern":"https://h//a"})", "//a", "h", true, {}, true},
      // A path never supplies the host, nor a Host the path.
      {R"({"pattern":"https://trusted.test//*"})", "//trusted.test//x", "evil.test", true, {}, false},
      {R"({"pattern":"https://trusted.test/*"})", "/x", "trusted.test/x?", true, {}, false},
      {R"({"pattern":"https://trusted.test/*"})", "/x", "evil.test@trusted.test", true, {}, false},
      // An escaped slash separates segments; backslashes and Windows
      // trailing dots and spaces follow the file system's rules.
      {R"({"pattern":"/a/:f"})", "/a%2Fb", "h", false, {{"pathname.f", "b"}}, true},
      {R"({"pattern":"/a/:f"})", "/a%5Cb", "h", false, {{"pathname.f", "b"}}, true},
      {R"({"pattern":"/a/name"})", "/a/name.", "h", false, {}, true},
      {R"({"pattern":"/a/name"})", "/a/name%20", "h", false, {}, true},
      {R"({"pattern":"/b"})", "/a/../b", "h", false, {}, true},
      // The path is matched escaped.
      {R"({"pattern":"/files/*"})", "/files/a%20b", "h", false, {{"pathname.0", "a%20b"}}, true},
      {R"({"pattern":"/a b"})", "/a%20b", "h", false, {}, true},
      // The query matches through the search component only when present.
      {R"({"pattern":"/s?q=:v"})", "/s?q=1", "h", false, {{"search.v", "1"}}, true},
      {R"({"pattern":"/s?q=:v"})", "/s", "h", false, {}, false},
      {R"({"pattern":"/s"})", "/s?x=1", "h", false, {{"search.0", "x=1"}}, true},
      // Letter case of the path counts unless ignore_case.
      {R"({"pattern":"/FOO"})", "/foo", "h", false, {}, false},
      {R"({"pattern":"/FOO","ignore_case":true})", "/foo", "h", false, {}, true},
      // An optional group that took no part is published empty.
      {R"({"pattern":"/b/:x?"})", "/b", "h", false, {{"pathname.x", ""}}, true},
  };
  for (const Case& c : cases) {
    // Each case has its own matcher, but the thread-local buffers inside MatchWithError carry over
    // from case to case, so the table also shows that leftovers of a longer URL do not leak into
    // the next match.
    MatchURLPattern m = provisioned(c.json);
    TestRequest req(c.target, {}, c.host);
    // The matcher looks only at whether this pointer is set; an empty connection state is enough
    // to turn the scheme into "https".
    if (c.tls) req.r.tls = std::make_shared<lib::tls::ConnectionState>();
    EXPECT_EQ(m.Match(req.r), c.match) << c.json << " " << c.target << " " << c.host;
    // The match writes through this same replacer, so it must be read after Match has run.
    Replacer& repl = *GetReplacer(req.r);
    for (const auto& [name, value] : c.want)
      EXPECT_EQ(repl.GetString("http.url_pattern." + name), value) << c.json << " " << c.target << " " << name;
    if (!c.match) {
      EXPECT_EQ(repl.GetString("http.url_pattern.pathname.0"), std::nullopt) << c.json;
    }
  }
}

// A bad pattern and a bad base URL both surface from Provision, with the same prefix in front of
// the compiler's own message.
TEST(MatchURLPattern, ProvisionErrorsAndSlashMerging) {
  Context ctx;
  // JSON turns the doubled backslash into one, so the pattern is "/users/(\d+". Its open
  // parenthesis follows the seven characters of "/users/", hence index 7, and the message quotes
  // the backslash doubled again.
  MatchURLPattern bad = decoded<MatchURLPattern>(R"({"pattern":"/users/(\\d+"})");
  lib::Error err = bad.Provision(ctx);
  EXPECT_EQ(err.message(),
            "unable to parse URL pattern: invalid pathname pattern \"/users/(\\\\d+\": unterminated regexp group at "
            "index 7");
  // The compiler's error stays reachable as the cause, which the %w in Provision provides.
  EXPECT_TRUE(err.Unwrap());
  MatchURLPattern relative = decoded<MatchURLPattern>(R"({"pattern":"/x","base_url":"not a url"})");
  EXPECT_EQ(relative.Provision(ctx).message(), "unable to parse URL pattern: invalid base URL \"not a url\"");

  const std::pair<const char*, bool> merge[] = {
      {"/a/b", true}, {"/a//b", false}, {"https://h/a", true}, {"https://h//a", false},
      {"https://h", true}, {"https://h/a?next=//x", false},  // all text after the host counts
  };
  for (const auto& [pattern, want] : merge) {
    MatchURLPattern m;
    m.pattern = pattern;
    // An error tests as true, so a false value here means the pattern compiled.
    ASSERT_FALSE(m.Provision(ctx)) << pattern;
    EXPECT_EQ(m.mergesSlashes(), want) << pattern;
  }
}

// A bare request carries no replacer. The match must still succeed and skip the publishing step
// rather than dereference null.
TEST(MatchURLPattern, WithoutRequestState) {
  MatchURLPattern m = provisioned(R"({"pattern":"/users/:id"})");
  lib::http::Request r = TestRequest::make("/users/1", {}, "h");
  lib::Result<bool> got = m.MatchWithError(r);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

// The matcher comes back provisioned, so it can be matched at once without a further call.
TEST(MatchURLPattern, ForExpression) {
  Context ctx;
  lib::Result<std::unique_ptr<MatchURLPattern>> m = MatchURLPattern::ForExpression(ctx, "/a/:x", "https://h");
  ASSERT_TRUE(m.ok());
  // The fields keep the arguments as passed, and ignore_case is left out because it is false.
  EXPECT_EQ(testing::JSONOf(**m), R"({"pattern":"/a/:x","base_url":"https://h"})");
  TestRequest req("/a/1", {}, "h");
  EXPECT_FALSE((*m)->Match(req.r));  // not over TLS
  lib::Result<std::unique_ptr<MatchURLPattern>> bad = MatchURLPattern::ForExpression(ctx, "/(");
  EXPECT_EQ(bad.error().message(),
            "unable to parse URL pattern: invalid pathname pattern \"/(\": unterminated regexp group at index 1");
}

TEST(MatchURLPattern, JSONAndVoviridod) {
  // An explicit false is dropped on the way out, as the field is declared omitempty.
  EXPECT_EQ(testing::JSONOf(decoded<MatchURLPattern>(R"({"pattern":"/x","ignore_case":false})")), R"({"pattern":"/x"})");
  MatchURLPattern strict;
  // An error tests as true: strict decoding refuses the unknown field "other".
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"pattern":"/x","other":1})", strict));
  // Holds only if the registration in the matcher's source file ran under this exact name.
  EXPECT_TRUE(GetModule("http.matchers.url_pattern").ok());

  const std::pair<std::string, std::string> cases[] = {
      {"url_pattern /users/:id", R"({"pattern":"/users/:id"})"},
      {"url_pattern /x {\n  base_url https://e.com\n  ignore_case\n}",
       R"({"pattern":"/x","base_url":"https://e.com","ignore_case":true})"},
      // The last pattern wins; block options of every line apply.
      {"url_pattern /a {\n  ignore_case\n}\nurl_pattern /b", R"({"pattern":"/b","ignore_case":true})"},
      {"url_pattern", "expected exactly one URL pattern, at Testfile:1"},
      {"url_pattern /a /b", "expected exactly one URL pattern, at Testfile:1"},
      {"url_pattern /x {\n  base_url\n}", "wrong argument count or unexpected line ending after 'base_url', at Testfile:2"},
      {"url_pattern /x {\n  ignore_case yes\n}",
       "wrong argument count or unexpected line ending after 'yes', at Testfile:2"},
      {"url_pattern /x {\n  bogus\n}", "unrecognized url_pattern option 'bogus', at Testfile:2"},
  };
  for (const auto& [text, want] : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(text);
    MatchURLPattern m;
    lib::Error err = m.UnmarshalVoviridod(d);
    // One comparison serves both kinds of case: an unexpected error shows up as its text in place
    // of the JSON.
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), want) << text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
