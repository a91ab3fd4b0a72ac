/*
 * Tests the peer address matcher from configuration to answer. Matchers are decoded from JSON and
 * provisioned, then asked about requests whose remote address is set by hand, with no real
 * connection involved. Standard error is captured around the match calls, because some no-matches
 * are told apart only by what they log. The remaining tests cover bad ranges, the JSON form and
 * the config text.
 */
#include "modules/fernihttp/matchers/remote_ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Decodes and provisions in the order the matcher needs. It throws instead of using ASSERT macros,
// which work only in functions returning void.
MatchRemoteIP provisioned(std::string_view json) {
  MatchRemoteIP m;
  if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) throw std::runtime_error(err.message());
  Context ctx;
  if (lib::Error err = m.Provision(ctx)) throw std::runtime_error(err.message());
  return m;
}

// A request with a chosen peer address and the state that goes with it. r must stay declared
// before st, since members are built in declaration order and st is constructed from r.
struct PeerRequest {
  explicit PeerRequest(std::string_view remote) : r(testing::MakeRequest("GET", "/")), st(r) {
    r.remote_addr = remote;
  }
  lib::http::Request r;
  RequestStateHandle st;
};

TEST(MatchRemoteIP, Matching) {
  struct Case {
    std::string json;
    std::string remote;
    bool want;
  };
  const Case cases[] = {
      {R"({})", "10.0.0.1:5000", false},
      {R"({"ranges":["127.0.0.1/8"]})", "127.200.1.1:5000", true},
      {R"({"ranges":["10.0.0.5/8"]})", "10.9.9.9:1", true},
      {R"({"ranges":["192.0.2.7"]})", "192.0.2.7:80", true},
      {R"({"ranges":["192.0.2.7"]})", "192.0.2.8:80", false},
      {R"({"ranges":["192.0.2.0/24"]})", "192.0.2.1", true},  // no port
      // IPv4 clients of a dual-stack listener, allowed and denied alike.
      {R"({"ranges":["127.0.0.0/8"]})", "[::ffff:127.0.0.1]:40000", true},
      {R"({"ranges":["10.0.0.0/8"]})", "[::ffff:192.0.2.1]:40000", false},
      {R"({"ranges":["::1"]})", "[::1]:5000", true},
      {R"({"ranges":["fe80::/10%eth0"]})", "[fe80::1%eth0]:5000", true},
      {R"({"ranges":["fe80::/10%eth0"]})", "[fe80::1%eth1]:5000", false},
      {R"({"ranges":["fe80::/10"]})", "[fe80::1%eth1]:5000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.json);
    MatchRemoteIP m = provisioned(c.json);
    PeerRequest req(c.remote);
    ::testing::internal::CaptureStderr();  // zone mismatches are logged
    lib::Result<bool> got = m.MatchWithError(req.r);
    // Run inside the same capture as the call above, since it goes through the same matching and
    // may log again.
    const bool plain = m.Match(req.r);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(plain, c.want);
    // A plain no-match leaves nothing for the matcher set to report.
    EXPECT_EQ(GetVar(req.r, "matchers.error"), nullptr);
  }
}

// Addresses that cannot be parsed and zone mismatches both end in a plain false, so the log is the
// one place where the reason shows.
TEST(MatchRemoteIP, LogsUnparsableAddressesAndZoneMismatches) {
  MatchRemoteIP m = provisioned(R"({"ranges":["fe80::/10%eth0"]})");
  PeerRequest bad("not-an-address:80");
  // An address with neither IP nor port, which must be logged and refused like other unparsable
  // text.
  PeerRequest unix_peer("@");
  PeerRequest other_zone("[fe80::1%eth1]:5000");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(m.Match(bad.r));
  EXPECT_FALSE(m.Match(unix_peer.r));
  EXPECT_FALSE(m.Match(other_zone.r));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(logged, HasSubstr("getting remote IP"));
  // The quotes around the address appear escaped in the log output, hence the doubled escaping in
  // the expected text.
  EXPECT_THAT(logged, HasSubstr("ParseAddr(\\\"not-an-address\\\"): unable to parse IP"));
  EXPECT_THAT(logged, HasSubstr("ParseAddr(\\\"@\\\"): unable to parse IP"));
  EXPECT_THAT(logged, HasSubstr("zone ID from remote IP did not match"));
  EXPECT_THAT(logged, HasSubstr("eth1"));

  // Outside every range: nothing to say.
  PeerRequest outside("[2001:db8::1]:5000");
  ::testing::internal::CaptureStderr();
  // The address is outside fe80::/10, so its lack of a zone must not be reported as a mismatch.
  EXPECT_FALSE(m.Match(outside.r));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("zone ID")));
}

TEST(MatchRemoteIP, ProvisioningFailsOnBadRanges) {
  // One bad entry fails the whole list, even after a good one. The zone is cut off before the
  // prefix is parsed, which is why the second message shows fe80::/129 without %eth0.
  for (auto [json, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"ranges":["10.0.0.0/8","bogus"]})", "invalid IP address: 'bogus': ParseAddr(\"bogus\"): unable to parse IP"},
           {R"({"ranges":["fe80::/129%eth0"]})",
            "parsing CIDR expression 'fe80::/129': netip.ParsePrefix(\"fe80::/129\"): bad bits after slash: \"129\""},
       }) {
    MatchRemoteIP m;
    // Decoding must accept the bad range: JSON only checks the shape, and the addresses are parsed
    // in Provision.
    ASSERT_FALSE(lib::json::StrictUnmarshalJSON(json, m));
    Context ctx;
    lib::Error err = m.Provision(ctx);
    EXPECT_EQ(err ? err.message() : "", want);
  }
}

TEST(MatchRemoteIP, JSON) {
  MatchRemoteIP r;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"({"ranges":["10.0.0.0/8","fe80::/10%eth0"]})", r));
  EXPECT_EQ(testing::JSONOf(r), R"({"ranges":["10.0.0.0/8","fe80::/10%eth0"]})");
  EXPECT_EQ(testing::JSONOf(MatchRemoteIP{}), "{}");
  // Strict decoding refuses the misspelled "range" instead of ignoring it, which would leave a
  // matcher without the intended ranges.
  lib::Error err = lib::json::StrictUnmarshalJSON(R"({"range":["10.0.0.0/8"]})", r);
  EXPECT_EQ(err ? err.message() : "", "json: unknown field \"range\"");
}

TEST(MatchRemoteIP, Voviridod) {
  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  // Ranges from repeated lines add up, and private_ranges expands in place to six prefixes ahead
  // of whatever follows it. Entries are stored unparsed, so "not-checked-yet" passes here and
  // would fail only in Provision.
  const Case remote_cases[] = {
      {"remote_ip private_ranges 203.0.113.0/24",
       R"({"ranges":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","203.0.113.0/24"]})"},
      {"remote_ip 10.0.0.0/8\nremote_ip fe80::/10%eth0 not-checked-yet",
       R"({"ranges":["10.0.0.0/8","fe80::/10%eth0","not-checked-yet"]})"},
      {"remote_ip", "{}"},
      {"remote_ip 10.0.0.0/8 forwarded",
       "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead, at Testfile:1"},
      {"remote_ip 10.0.0.0/8 {\n  x\n}", "malformed remote_ip matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : remote_cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    MatchRemoteIP m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
