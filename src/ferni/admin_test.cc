/*
 * Checks the admin endpoint's address, origin and error-reply helpers by calling them directly,
 * with no server running. The address tests go from the choice of a default to the parsing of a
 * configured address, where placeholders are replaced before the result is parsed and must name
 * one stream listener. The origin tests compare the origins allowed for a parsed address as sorted
 * text. The last test fixes the exact JSON bytes of an error reply.
 */
#include "ferni/admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "lib/json/raw_json.h"

namespace ferni {
namespace {

TEST(DefaultAdminListen, EnvironmentReplacesTheLoopbackDefaultEvenWhenEmpty) {
  EXPECT_EQ(defaultAdminListenFor(nullptr), "localhost:2019");
  EXPECT_EQ(defaultAdminListenFor(""), "");
  EXPECT_EQ(defaultAdminListenFor("unix//run/ferni.sock"), "unix//run/ferni.sock");
}

TEST(ParseAdminListenAddr, PlaceholdersDefaultsAndSinglePort) {
  setenv("ADMIN_TEST_HOST", "127.0.0.1", 1);
  // One case expects the empty-placeholder error, so the variable must be absent even if the
  // calling environment sets it.
  unsetenv("ADMIN_TEST_UNSET");
  struct Case {
    std::string listen;
    std::string want;  // the address's text form, or the error
    bool fails = false;
  };
  const Case cases[] = {
      {"", "localhost:2019"},
      {"{env.ADMIN_TEST_HOST}:2020", "127.0.0.1:2020"},
      {"localhost:0", "localhost:0"},
      {"fd/3", "fd/3"},
      {"unix//tmp/admin.sock", "unix//tmp/admin.sock"},
      {"{nope}:2019", "replacing listen address: unrecognized placeholder {nope}", true},
      {"{env.ADMIN_TEST_UNSET}", "replacing listen address: evaluated placeholder {env.ADMIN_TEST_UNSET} is empty",
       true},
      {"localhost:2019-2020", "must be exactly one listener address; cannot listen on: localhost:2019-2020", true},
      // what no admin server could serve on, refused before anything is bound
      {"localhost", "parsing listener address: address localhost: missing port in address", true},
      {"[::1]", "parsing listener address: address [::1]: missing port in address", true},
      {"[::1", "parsing listener address: address [::1: missing ']' in address", true},
      {"127.0.0.1:99999", "parsing listener address: invalid start port: ", true},
      {"udp/127.0.0.1:2019", "admin endpoint needs a stream network; cannot listen on: udp/127.0.0.1:2019", true},
      {"ip4:icmp/127.0.0.1:1", "admin endpoint needs a stream network; cannot listen on: ip4:icmp/127.0.0.1:1", true},
  };
  for (const Case& c : cases) {
    Result<NetworkAddress> addr = parseAdminListenAddr(c.listen, "localhost:2019");
    if (c.fails) {
      ASSERT_FALSE(addr) << c.listen;
      // Only the start of the message is compared, so the case for port 99999 can leave out what
      // follows the last colon.
      EXPECT_TRUE(addr.error().message().starts_with(c.want)) << c.listen << ": " << addr.error().message();
    } else {
      ASSERT_TRUE(addr) << c.listen << ": " << addr.error().message();
      EXPECT_EQ(addr->String(), c.want) << c.listen;
    }
  }
  Result<NetworkAddress> bad = parseAdminListenAddr("localhost:port", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing listener address: ")) << bad.error().message();
}

std::vector<std::string> originTexts(const AdminConfig& admin, std::string_view listen) {
  Result<NetworkAddress> addr = ParseNetworkAddress(listen);
  EXPECT_TRUE(addr) << listen;
  std::vector<std::string> out;
  for (const lib::http::URL& u : allowedOrigins(admin, *addr)) out.push_back(u.String());
  // Sorted so that the expected lists do not depend on the order allowedOrigins gives.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AllowedOrigins, DerivedFromTheAddressUnlessConfigured) {
  using V = std::vector<std::string>;
  // With origins left unset, either loopback form yields all three loopback names with its port,
  // another host yields only itself, and a unix socket yields none.
  AdminConfig derived;
  EXPECT_EQ(originTexts(derived, "localhost:2019"), (V{"//127.0.0.1:2019", "//[::1]:2019", "//localhost:2019"}));
  EXPECT_EQ(originTexts(derived, "[::1]:2019"), (V{"//127.0.0.1:2019", "//[::1]:2019", "//localhost:2019"}));
  EXPECT_EQ(originTexts(derived, "192.0.2.7:2019"), (V{"//192.0.2.7:2019"}));
  EXPECT_EQ(originTexts(derived, ":2019"), (V{"//:2019"}));
  EXPECT_EQ(originTexts(derived, "unix//run/admin.sock"), V{});

  AdminConfig configured;
  // Four entries become two: the URL loses its path, query and fragment, the bare host and port
  // stay without a scheme, the unparsable entry is dropped and the duplicate collapses.
  configured.origins = V{"https://example.com:8443/path?q=1#frag", "example.org:9000", "http://[::1", "example.org:9000"};
  EXPECT_EQ(originTexts(configured, "localhost:2019"), (V{"//example.org:9000", "https://example.com:8443"}));

  AdminConfig none;
  // A list that is set but empty counts as configured, so nothing is derived from the address.
  none.origins = V{};
  EXPECT_EQ(originTexts(none, "localhost:2019"), V{});
}

TEST(APIErrorReply, MessageAndWarningsEscapedForHTML) {
  APIError err;
  err.message = "bad <thing> & more";
  EXPECT_EQ(encodeAPIError(err), R"({"error":"bad \u003cthing\u003e \u0026 more"})");

  // Warnings are JSON already; the reply drops the spaces between their tokens and escapes their
  // strings too.
  err.warnings = lib::json::RawJSON(R"([ {"file":"sites","line":3,"message":"<m>"} ])");
  EXPECT_EQ(encodeAPIError(err),
            R"({"error":"bad \u003cthing\u003e \u0026 more","warnings":[{"file":"sites","line":3,"message":"\u003cm\u003e"}]})");

  // An empty array leaves the key out, as unset warnings do.
  err.warnings = lib::json::RawJSON("[]");
  EXPECT_EQ(encodeAPIError(err), R"({"error":"bad \u003cthing\u003e \u0026 more"})");
}

}  // namespace
}  // namespace ferni
