#include "modules/fernitls/server_name.h"

#include <gtest/gtest.h>

#include "ferni/replacer.h"
#include "lib/json/record.h"
#include "modules/fernitls/match_sni.h"

namespace ferni::fernitls {
namespace {

TEST(ServerName, ASCIIFormForMatching) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Site.EXAMPLE", "site.example"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"Bücher.Example", "xn--bcher-kva.example"},
      {"münchen", "xn--mnchen-3ya"},
      {"ü", "xn--tda"},
      {"*.Bücher.Example", "*.xn--bcher-kva.example"},
      // not UTF-8: only lower-cased
      {"A\xff.Test", "a\xff.test"},
      {"*.A\xff.bücher", "*.a\xff.bücher"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(asciiServerNameForMatch(in), want) << in;
}

TEST(ServerName, Wildcards) {
  struct Case {
    std::string subject, pattern;
    bool match;
  };
  const Case cases[] = {
      {"Sub.Example.com:8443", "*.example.com", true},
      {"a.b.example.com", "*.b.example.com", true},
      {"a.b.example.com", "*.*.example.com", true},
      {"a.b.example.com", "*.example.com", false},
      {"example.com", "*.com", true},
      {"example.com", "EXAMPLE.com", true},
      {"site.example", "*.site.example", false},
      {"localhost", "*", true},
      {"a.b", "*", false},
      {"a..b", "*..b", true},
      {"a.example", "b.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchWildcard(c.subject, c.pattern), c.match) << c.subject << " " << c.pattern;
}

TEST(MatchServerName, Names) {
  setenv("FERNITLS_SNI_TEST", "env.example", 1);
  struct Case {
    std::string names;  // the module's JSON
    std::string server_name;
    bool match;
  };
  const Case cases[] = {
      {R"(["*.site.example"])", "a.site.example", true},
      {R"(["*.site.example"])", "site.example", false},
      {R"(["*.site.example"])", "a.b.site.example", false},
      {R"(["*.*.site.example"])", "a.b.site.example", true},
      {R"(["*"])", "localhost", true},
      {R"(["Site.EXAMPLE"])", "site.example", true},
      {R"(["other.example","Site.EXAMPLE"])", "SITE.example", true},
      {R"([""])", "", true},
      {R"(["a.example"])", "", false},
      {R"(["bücher.example"])", "xn--bcher-kva.example", true},
      {R"(["{env.FERNITLS_SNI_TEST}"])", "env.example", true},
      {R"(["{env.FERNITLS_SNI_UNSET}.example"])", "x.example", false},
  };
  Context ctx;
  for (const Case& c : cases) {
    MatchServerName m;
    ASSERT_FALSE(lib::json::StrictUnmarshalJSON(c.names, m)) << c.names;
    ASSERT_FALSE(m.Provision(ctx));
    lib::tls::ClientHelloInfo hello;
    hello.server_name = c.server_name;
    EXPECT_EQ(m.Match(hello), c.match) << c.names << " " << c.server_name;
  }

  // Placeholders come from the replacer the handshake carries.
  MatchServerName m;
  m.names = {"{tenant}.example"};
  ASSERT_FALSE(m.Provision(ctx));
  auto repl = NewReplacer();
  repl->Set("tenant", PlaceholderValue(std::string("blue")));
  lib::tls::ClientHelloInfo hello;
  hello.server_name = "blue.example";
  EXPECT_FALSE(m.Match(hello));
  hello.ctx = lib::async::WithValue(lib::async::Background(), kReplacerCtxKey, repl);
  EXPECT_TRUE(m.Match(hello));

  std::string json;
  m.MarshalJSON(json);
  EXPECT_EQ(json, R"(["{tenant}.example"])");
}

}  // namespace
}  // namespace ferni::fernitls
