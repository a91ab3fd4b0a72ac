// The configuration the reverse-proxy command builds from its flags.
#include "modules/fernihttp/reverseproxy/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/record.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both kinds of failure, a refused flag and a failed marshal, come back as text starting "error:
// ", so a test that expects JSON fails with the message in its output instead of reading a result
// that holds no value.
std::string configOf(const reverseProxyFlags& f) {
  lib::Result<reverseProxyPlan> plan = buildReverseProxyConfig(f);
  if (!plan) return "error: " + plan.error().message();
  lib::Result<std::string> json = lib::json::Marshal(plan->config);
  return json ? *json : "error: " + json.error().message();
}

// Flags left alone here keep the struct's defaults, so a test sets just what it is about. With no
// second argument the proxy listens as "localhost", which the builder turns into HTTPS on port 443
// with a host matcher.
reverseProxyFlags to(std::vector<std::string> targets, std::string from = "localhost") {
  reverseProxyFlags f;
  f.from = std::move(from);
  f.to = std::move(targets);
  return f;
}

// An exact comparison, so it also pins the order of the members and the absence of the optional
// ones: no "match" because ":8080" names no host, and no logging, tls app or headers because no
// flag asks for them.
TEST(ReverseProxyCommand, WholeDocumentForABarePort) {
  EXPECT_EQ(configOf(to({"127.0.0.1:9000"}, ":8080")),
            R"({"admin":{"disabled":true,"config":{"persist":false}},"apps":{"http":{"servers":{"proxy":)"
            R"({"listen":[":8080"],"routes":[{"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http"},)"
            R"("upstreams":[{"dial":"127.0.0.1:9000"}]}]}],"automatic_https":{"disable":true}}}}}})");
}

TEST(ReverseProxyCommand, FromAddresses) {
  struct Case {
    std::string from;
    std::string scheme, port, listen;
    // True when the from address names a host; a bare port matches every host and gets no "match"
    // member.
    bool hostMatcher;
    std::string automatic;  // the automatic_https member, empty when absent
  };
  const std::vector<Case> cases = {
      {"localhost", "https", "443", R"("listen":[":443"])", true, ""},
      {"example.com:80", "http", "80", R"("listen":[":80"])", true, R"("automatic_https":{"disable":true})"},
      {":8080", "http", "8080", R"("listen":[":8080"])", false, R"("automatic_https":{"disable":true})"},
      {"http://example.com", "http", "80", R"("listen":[":80"])", true, R"("automatic_https":{"disable":true})"},
      {"example.com:8443", "https", "8443", R"("listen":[":8443"])", true, ""},
  };
  for (const Case& c : cases) {
    lib::Result<reverseProxyPlan> plan = buildReverseProxyConfig(to({"127.0.0.1:9000"}, c.from));
    // Stops the test here on failure, as the lines below read through the plan.
    ASSERT_TRUE(plan.ok()) << c.from << ": " << plan.error().message();
    EXPECT_EQ(plan->from.Scheme, c.scheme) << c.from;
    EXPECT_EQ(plan->from.Port, c.port) << c.from;
    const std::string json = configOf(to({"127.0.0.1:9000"}, c.from));
    EXPECT_THAT(json, HasSubstr(c.listen)) << c.from;
    if (c.hostMatcher) {
      // The pattern ends at the opening quote of the host, so this shows that a matcher exists,
      // not which host it holds.
      EXPECT_THAT(json, HasSubstr(R"("match":[{"host":[")")) << c.from;
    } else {
      EXPECT_THAT(json, Not(HasSubstr(R"("match")"))) << c.from;
    }
    if (c.automatic.empty()) {
      // The bare member name is searched for, so neither "disable" nor "disable_redirects" may
      // appear in these rows.
      EXPECT_THAT(json, Not(HasSubstr("automatic_https"))) << c.from;
    } else {
      EXPECT_THAT(json, HasSubstr(c.automatic)) << c.from;
    }
  }
  // On an HTTPS address the flag turns off the redirects alone; automatic HTTPS itself is not
  // disabled.
  reverseProxyFlags f = to({"127.0.0.1:9000"});
  f.disableRedirects = true;
  EXPECT_THAT(configOf(f), HasSubstr(R"("automatic_https":{"disable_redirects":true})"));
}

TEST(ReverseProxyCommand, Upstreams) {
  struct Case {
    std::vector<std::string> to;
    bool insecure;
    std::string want;     // a part of the handler
    // Searched for in the whole document, not just the handler. The "tls" rows therefore also need
    // the tls app to be absent, which holds because internalCerts stays false.
    std::string unwanted; // empty: nothing checked
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1:9000-9002"}, false,
       R"("upstreams":[{"dial":"10.0.0.1:9000"},{"dial":"10.0.0.1:9001"},{"dial":"10.0.0.1:9002"}])", "",
       {"10.0.0.1:9000-9002"}},
      {{"https://example.com"}, true, R"("transport":{"protocol":"http","tls":{"insecure_skip_verify":true}})", "",
       {"example.com:443"}},
      {{"https://example.com"}, false, R"("transport":{"protocol":"http","tls":{}})", "", {"example.com:443"}},
      {{"example.com"}, true, R"("transport":{"protocol":"http"})", "tls", {"example.com:80"}},
      {{"h2c://example.com"}, false, R"("transport":{"protocol":"http"},"upstreams":[{"dial":"example.com:80"}])",
       "versions", {"example.com:80"}},
      {{"tcp4/127.0.0.1:9000"}, false, R"("upstreams":[{"dial":"127.0.0.1:9000"}])", "tcp4", {"tcp4/127.0.0.1:9000"}},
      {{"unix//run/app.sock"}, false, R"("upstreams":[{"dial":"unix//run/app.sock"}])", "", {"unix//run/app.sock"}},
      {{"[::1]:9000"}, false, R"("upstreams":[{"dial":"[::1]:9000"}])", "", {"[::1]:9000"}},
      // The first scheme decides: a later https target changes nothing.
      {{"http://a.example", "https://b.example"}, false, R"("transport":{"protocol":"http"})", "tls",
       {"a.example:80", "b.example:443"}},
  };
  for (const Case& c : cases) {
    reverseProxyFlags f = to(c.to);
    f.insecure = c.insecure;
    lib::Result<reverseProxyPlan> plan = buildReverseProxyConfig(f);
    ASSERT_TRUE(plan.ok()) << c.to[0] << ": " << plan.error().message();
    EXPECT_EQ(plan->targets, c.targets) << c.to[0];
    const std::string json = configOf(f);
    EXPECT_THAT(json, HasSubstr(c.want)) << c.to[0];
    // The guard is needed because an empty string is found in any text, so the negated match would
    // fail each row that leaves this member empty.
    if (!c.unwanted.empty()) EXPECT_THAT(json, Not(HasSubstr(c.unwanted))) << c.to[0];
  }
}

TEST(ReverseProxyCommand, Headers) {
  reverseProxyFlags f = to({"127.0.0.1:9000"});
  // "X-One" and "x-one" are the same field once canonical, and the later flag replaces the
  // earlier, leaving ["2"] rather than both values. Spaces around a value are trimmed, so "
  // spaced  " becomes "spaced".
  f.headerUp = {"X-One: 1", "x-one: 2", "X-Two:  spaced  "};
  f.headerDown = {"Server: proxy"};
  EXPECT_THAT(configOf(f), HasSubstr(R"("headers":{"request":{"set":{"X-One":["2"],"X-Two":["spaced"]}},)"
                                     R"("response":{"set":{"Server":["proxy"]}}})"));

  // Both flags set the Host field, and the upstream placeholder wins over the "other" given by
  // hand.
  f.changeHostHeader = true;
  f.headerUp = {"Host: other"};
  // Emptied so that no response part is built: the expected text closes "headers" right after
  // "request".
  f.headerDown = {};
  EXPECT_THAT(configOf(f), HasSubstr(R"("headers":{"request":{"set":{"Host":["{http.reverse_proxy.upstream.hostport}"]}}})"));

  EXPECT_THAT(configOf(to({"127.0.0.1:9000"})), Not(HasSubstr("headers")));
}

TEST(ReverseProxyCommand, OptionalMembers) {
  reverseProxyFlags f = to({"127.0.0.1:9000"}, "example.com");
  f.accessLog = true;
  f.debug = true;
  f.internalCerts = true;
  const std::string json = configOf(f);
  EXPECT_THAT(json, HasSubstr(R"("logging":{"logs":{"default":{"level":"DEBUG"}}})"));
  // The empty object can only be the server's access log member, since the "logs" that debug adds
  // holds a "default" entry.
  EXPECT_THAT(json, HasSubstr(R"("logs":{})"));
  EXPECT_THAT(json, HasSubstr(R"("tls":{"automation":{"policies":[{"subjects":["example.com"],)"
                              R"("issuers":[{"module":"internal"}]}]}})"));

  // Without a host there is nothing to issue for.
  f.from = ":8080";
  EXPECT_THAT(configOf(f), Not(HasSubstr("automation")));
}

// Messages are compared in full, so a change of wording in the builder has to be repeated here.
TEST(ReverseProxyCommand, Errors) {
  struct Case {
    reverseProxyFlags flags;
    std::string want;
  };
  reverseProxyFlags noTo;
  noTo.from = "localhost";
  reverseProxyFlags badUp = to({"127.0.0.1:9000"});
  // The number in the message is the flag's position counted from zero: the first value is valid,
  // so "NoColon" is reported as header-up 1.
  badUp.headerUp = {"X-Ok: 1", "NoColon"};
  reverseProxyFlags emptyDown = to({"127.0.0.1:9000"});
  // A colon alone is not enough; a field with an empty value is refused with the same message as
  // one without a colon.
  emptyDown.headerDown = {"X-Empty:"};
  const std::vector<Case> cases = {
      {noTo, "--to is required"},
      {to({"127.0.0.1:9000"}, "localhost/app"), "paths are not allowed: /app"},
      {to({"https://example.com/path"}),
       "invalid upstream address https://example.com/path: for now, URLs for proxy upstreams only support scheme, "
       "host, and port components"},
      {badUp, R"(header-up 1: invalid format "NoColon" (expecting "Field: value"))"},
      {emptyDown, R"(header-down 0: invalid format "X-Empty:" (expecting "Field: value"))"},
  };
  for (const Case& c : cases) {
    lib::Result<reverseProxyPlan> plan = buildReverseProxyConfig(c.flags);
    ASSERT_FALSE(plan.ok()) << c.want;
    EXPECT_EQ(plan.error().message(), c.want);
  }
  // Ports end at 65535, so 99999 is refused, and the message quotes the whole from address before
  // the reason.
  lib::Result<reverseProxyPlan> bad = buildReverseProxyConfig(to({"127.0.0.1:9000"}, "localhost:99999"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid downstream address localhost:99999: port 99999 is out of range");
}

TEST(ReverseProxyCommand, WhatThisBuildCannotServe) {
  // The default "localhost" makes an HTTPS plan, which is refused with or without internal
  // certificates; only the message differs.
  lib::Result<reverseProxyPlan> https = buildReverseProxyConfig(to({"127.0.0.1:9000"}));
  ASSERT_TRUE(https.ok());
  EXPECT_THAT(unsupportedInThisBuild(*https, false).message(), HasSubstr("over HTTPS needs certificates"));
  EXPECT_THAT(unsupportedInThisBuild(*https, true).message(), HasSubstr("--internal-certs"));

  lib::Result<reverseProxyPlan> http = buildReverseProxyConfig(to({"127.0.0.1:9000"}, "http://localhost:8080"));
  ASSERT_TRUE(http.ok());
  // An lib::Error converts to true when it holds an error, so false means the plan can be served.
  EXPECT_FALSE(unsupportedInThisBuild(*http, false));
  // The plan itself was built without the internalCerts flag; the second argument alone brings the
  // refusal.
  EXPECT_THAT(unsupportedInThisBuild(*http, true).message(), HasSubstr("--internal-certs"));

  lib::Result<reverseProxyPlan> bare = buildReverseProxyConfig(to({"127.0.0.1:9000"}, ":8080"));
  ASSERT_TRUE(bare.ok());
  // With no host there is no certificate to issue, so the flag is harmless here, in line with the
  // automation policy left out for ":8080" in OptionalMembers.
  EXPECT_FALSE(unsupportedInThisBuild(*bare, true));
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
