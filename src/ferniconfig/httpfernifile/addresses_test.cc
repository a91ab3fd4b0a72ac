/*
 * Checks address parsing, lower-casing, specificity, port ranges, host lists and the choice of
 * listeners, mostly through tables of inputs and expected texts. Results are flattened to strings,
 * so one comparison covers a whole address or listener map, and errors are compared by their
 * message in the same column. blockWithKeys supplies blocks with parsed keys, so the host and
 * listener tests can run without the mapping step.
 */
#include "ferniconfig/httpfernifile/addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

// Leaves out Original, which the parsing test compares separately.
std::string describe(const Address& a) {
  return lib::Sprintf("scheme=%s host=%s port=%s path=%s", a.Scheme, a.Host, a.Port, a.Path);
}

TEST(ParseAddress, FormsAndErrors) {
  struct Case {
    std::string input;
    std::string want;  // describe() of the normalized address, or the error
    std::string url;   // String() of it
  };
  // The rows with IPv6 hosts cover the bracketed, bare, shortened, zoned and IPv4-mapped forms.
  // The last column is not looked at for inputs that fail to parse.
  const Case cases[] = {
      {"a.test", "scheme= host=a.test port= path=", "http://a.test"},
      {"  http://a.test  ", "scheme=http host=a.test port= path=", "http://a.test"},
      {"a.test:8080", "scheme= host=a.test port=8080 path=", "http://a.test:8080"},
      {"https://a.test:8443/api", "scheme=https host=a.test port=8443 path=/api", "https://a.test:8443/api"},
      {"a.test/", "scheme= host=a.test port= path=/", "http://a.test/"},
      {":8080", "scheme= host= port=8080 path=", "http://:8080"},
      {":443", "scheme= host= port=443 path=", "https://"},
      {"*.a.test", "scheme= host=*.a.test port= path=", "http://*.a.test"},
      {"HTTPS://X.TEST", "scheme=https host=x.test port= path=", "https://x.test"},
      {"{$HOST}.Example:81", "scheme= host={$HOST}.example port=81 path=", "http://{$HOST}.example:81"},
      {"[::1]:8443", "scheme= host=::1 port=8443 path=", "http://[::1]:8443"},
      {"https://[::1]:443", "scheme=https host=::1 port=443 path=", "https://::1"},
      {"https://[::1]:8443", "scheme=https host=::1 port=8443 path=", "https://[::1]:8443"},
      {"::1", "scheme= host=::1 port= path=", "http://::1"},
      {"[0:0::1]", "scheme= host=::1 port= path=", "http://::1"},
      {"[FE80::1%eth0]:80", "scheme= host=fe80::1%eth0 port=80 path=", "http://fe80::1%eth0"},
      {"::ffff:1.2.3.4", "scheme= host=::ffff:1.2.3.4 port= path=", "http://::ffff:1.2.3.4"},
      {"wss://h:9000", "scheme=wss host=h port=9000 path=", "wss://h"},
      {"localhost:+80", "scheme= host=localhost port=+80 path=", "http://localhost:+80"},
      {"localhost:99999", "port 99999 is out of range", ""},
      {"localhost:-1", "port -1 is out of range", ""},
      {"localhost:abc", "invalid port 'abc': strconv.ParseInt: parsing \"abc\": invalid syntax", ""},
      {"", "scheme= host= port= path=", ""},
  };
  for (const Case& c : cases) {
    Result<Address> a = ParseAddress(c.input);
    // Works in both directions: an input that fails unexpectedly shows its error against the
    // wanted address, and one that parses unexpectedly shows its fields against the wanted error.
    if (!a.ok()) {
      EXPECT_EQ(a.error().message(), c.want) << c.input;
      continue;
    }
    const Address n = a->Normalize();
    EXPECT_EQ(describe(n), c.want) << c.input;
    EXPECT_EQ(n.String(), c.url) << c.input;
    EXPECT_EQ(n.Original, lib::TrimSpace(c.input)) << c.input;
  }
}

TEST(ParseAddress, LongInputIsCut) {
  // Seven bytes of "a.test/" and 4993 of filler make 5000, above the limit of 4096.
  const std::string input = "a.test/" + std::string(5000 - 7, 'p');
  Result<Address> a = ParseAddress(input);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Original.size(), 4096u);
  // The path includes its slash, so only the 6 bytes of "a.test" are taken off.
  EXPECT_EQ(a->Path.size(), 4096u - 6);
}

TEST(LowerExceptPlaceholders, KeepsPlaceholdersAndEscapes) {
  // The escaped "{" opens no placeholder, so its A is lowered; the escaped "}" closes none, so the
  // B after it keeps its case. The last row turns an invalid byte into the three bytes of U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"Example.COM", "example.com"},
      {"{Host}.EXAMPLE", "{Host}.example"},
      {"\\{A}", "\\{a}"},
      {"{a\\}B}C", "{a\\}B}c"},
      {"ÄBC", "äbc"},
      {"A\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerExceptPlaceholders(in), want) << in;
}

TEST(Specificity, PenalizesWildcardsAndPlaceholders) {
  const std::pair<std::string, int> cases[] = {
      {"a.test", 6}, {"*.a.test", 7}, {"{host}", 0}, {"/api/*", 5}, {"a{b}c{d", 4}, {"{*}", -1}, {"", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(specificity(in), want) << in;
}

TEST(ListenersUseAnyPortOtherThan, Ranges) {
  EXPECT_TRUE(listenersUseAnyPortOtherThan({":443", ":8443"}, "443"));
  // A listener on exactly the given port is not another port.
  EXPECT_FALSE(listenersUseAnyPortOtherThan({":443"}, "443"));
  EXPECT_FALSE(listenersUseAnyPortOtherThan({":80-90"}, "85"));
  EXPECT_TRUE(listenersUseAnyPortOtherThan({":80-90"}, "91"));
  // A negative port parses as a number but lies in no range, unlike "https" below, which is no
  // number and gives false.
  EXPECT_TRUE(listenersUseAnyPortOtherThan({":80"}, "-1"));
  EXPECT_FALSE(listenersUseAnyPortOtherThan({":443"}, "https"));
  // Neither address parses, so both are skipped and nothing is left to differ.
  EXPECT_FALSE(listenersUseAnyPortOtherThan({"[::1", ":x"}, "80"));
  EXPECT_FALSE(listenersUseAnyPortOtherThan({}, "80"));
}

// Fills keys and parsedKeys in step, as the mapping does. The parse result is used without a
// check, so pass only keys that parse.
serverBlock blockWithKeys(std::initializer_list<std::string> keys) {
  serverBlock sb;
  for (const std::string& k : keys) {
    sb.block.keys.push_back(voviridod::Token{.file = "Voviridod", .line = 1, .text = k});
    sb.parsedKeys.push_back(ParseAddress(k)->Normalize());
  }
  return sb;
}

TEST(HostsFromKeys, PlainAndLoggerMode) {
  serverBlock catch_all = blockWithKeys({"a.test", ":8080"});
  // The key ":8080" has no host, which empties the list although "a.test" came first.
  EXPECT_THAT(catch_all.hostsFromKeys(false), testing::IsEmpty());
  EXPECT_THAT(catch_all.hostsFromKeys(true), testing::ElementsAre("a.test"));

  serverBlock ports = blockWithKeys({"a.test:8443", "a.test:443", "b.test:80", "a.test", "[::1]:9000"});
  EXPECT_THAT(ports.hostsFromKeys(false), testing::ElementsAre("a.test", "b.test", "::1"));
  // Ports 443 and 80 are dropped, so "a.test:443" and the later "a.test" collapse into one entry
  // at the place of the first, and the IPv6 host gets its brackets back with port 9000.
  EXPECT_THAT(ports.hostsFromKeys(true), testing::ElementsAre("a.test:8443", "a.test", "b.test", "[::1]:9000"));
}

TEST(ListenersForServerBlockAddress, SchemesPortsAndBinds) {
  struct Case {
    std::string key;
    // Each element becomes a bind value of its own, like a separate directive in the block.
    std::vector<addressesWithProtocols> binds;  // of the block
    Options options;
    std::string want;  // "address[protocols] ..." or the error
  };
  // Declared with its full type because the option is read by an exact any_cast to a vector of
  // ConfigValue.
  std::vector<ConfigValue> default_bind{
      ConfigValue{"bind", addressesWithProtocols{{"127.0.0.1"}, {"h2"}}, ""}};
  // The http_port rows store an int in some cases and an int64_t in another, so more than one
  // branch of intOption runs. The row with an empty address list expects no listeners at all, not
  // the default one.
  const Case cases[] = {
      {"a.test", {}, {}, ":443[]"},
      {"http://a.test", {}, {}, ":80[]"},
      {"a.test:8080", {}, {}, ":8080[]"},
      {"https://a.test:8443/api", {}, {}, ":8443[]"},
      {"http://a.test:443", {}, {}, "[http://a.test:443] scheme and port violate convention"},
      {"https://a.test:80", {}, {}, "[https://a.test:80] scheme and port violate convention"},
      {"http://a.test:8080", {}, {{"http_port", 8080}}, ":8080[]"},
      {"https://a.test:8080", {}, {{"http_port", 8080}}, "[https://a.test:8080] scheme and port violate convention"},
      {"http://a.test", {}, {{"http_port", int64_t{8080}}}, ":8080[]"},
      {"a.test", {}, {{"https_port", 8443}}, ":8443[]"},
      {"ws://x", {}, {}, "the scheme ws:// is only supported in browsers; use http:// instead"},
      {"wss://x", {}, {}, "the scheme wss:// is only supported in browsers; use https:// instead"},
      {"ftp://x", {}, {}, "unsupported URL scheme ftp://"},
      {"a.test", {{{"10.0.0.1", "10.0.0.2"}, {}}}, {}, "10.0.0.1:443[] 10.0.0.2:443[]"},
      {"a.test", {{{"10.0.0.1:9999"}, {"h1", "h2"}}}, {}, "10.0.0.1:443[h1 h2]"},
      {"a.test", {{{"::1"}, {"h1"}}, {{"[::1]"}, {"h3"}}}, {}, "[::1]:443[h1 h3]"},
      {"a.test:8080", {{{"unix//run/web.sock"}, {}}}, {}, "unix//run/web.sock[]"},
      {"a.test", {{{"tcp4/0.0.0.0"}, {}}}, {}, "tcp4/0.0.0.0:443[]"},
      {"a.test", {}, {{"default_bind", default_bind}}, "127.0.0.1:443[h2]"},
      {"a.test", {{{"10.0.0.9"}, {}}}, {{"default_bind", default_bind}}, "10.0.0.9:443[]"},
      {"a.test", {{{}, {}}}, {}, ""},
      {"a.test", {{{"[::1"}, {}}}, {}, "splitting listener address: address [::1: missing ']' in address"},
  };
  for (const Case& c : cases) {
    serverBlock sb = blockWithKeys({c.key});
    // Goes in before the call, since the listeners are worked out from the pile.
    for (const addressesWithProtocols& b : c.binds) (*sb.pile)["bind"].push_back(ConfigValue{"bind", b, "bind"});
    auto got = listenersForServerBlockAddress(sb, sb.parsedKeys.front(), c.options);
    std::string text;
    if (!got.ok()) {
      text = got.error().message();
    } else {
      // Map and set are both sorted, so the text does not depend on the order of the binds.
      for (const auto& [address, protocols] : *got)
        text += (text.empty() ? "" : " ") + address + "[" + lib::Join(protocols, " ") + "]";
    }
    EXPECT_EQ(text, c.want) << c.key;
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
