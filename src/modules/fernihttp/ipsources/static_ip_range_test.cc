/*
 * Checks the static range source from text to prefixes. The first test pins the parser's results
 * and exact error texts; the second loads the module through the registry and JSON, provisions it
 * and reads the ranges back; the third covers the configuration syntax, which stores strings
 * without parsing them.
 */
#include "modules/fernihttp/ipsources/static_ip_range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::ipsources {
namespace {

using ::testing::ElementsAre;

TEST(CIDRExpressionToPrefix, Forms) {
  struct Case {
    std::string expr;
    std::string want;  // the prefix, or the error
  };
  // A slash decides the path and so the error's wording: "example.com" fails as an address, "x/8"
  // as a CIDR expression.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"10.0.0.5/8", "10.0.0.0/8"},
      {"127.0.0.1/8", "127.0.0.0/8"},
      {"::1", "::1/128"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"fd00::/8", "fd00::/8"},
      {"", "invalid IP address: '': ParseAddr(\"\"): unable to parse IP"},
      {"fe80::1%", "invalid IP address: 'fe80::1%': ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1.2.3.4%eth0", "invalid IP address: '1.2.3.4%eth0': ParseAddr(\"1.2.3.4%eth0\"): unable to parse IP"},
      {"example.com", "invalid IP address: 'example.com': ParseAddr(\"example.com\"): unable to parse IP"},
      {"10.0.0.0/33", "parsing CIDR expression: '10.0.0.0/33': netip.ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: \"33\""},
      {"x/8", "parsing CIDR expression: 'x/8': netip.ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
  };
  for (const Case& c : cases) {
    lib::Result<lib::net::IPPrefix> p = CIDRExpressionToPrefix(c.expr);
    // One comparison covers both outcomes: a case that should fail but parses shows up as a prefix
    // in place of the error text.
    EXPECT_EQ(p.ok() ? p->String() : p.error().message(), c.want) << c.expr;
  }
}

TEST(StaticIPRange, ProvisionAndRanges) {
  Result<ModuleInfo> info = GetModule("http.ip_sources.static");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> m = info->New();
  // An lib::Error is true when set, so ASSERT_FALSE means success.
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"ranges":["10.0.0.5/8","::1"]})", *info->type, info->record(m.get())));
  Context ctx;
  ASSERT_FALSE(dynamic_cast<Provisioner&>(*m).Provision(ctx));
  lib::http::Request r;
  std::vector<std::string> got;
  for (const lib::net::IPPrefix& p : *dynamic_cast<IPRangeSource&>(*m).GetIPRanges(r)) got.push_back(p.String());
  EXPECT_THAT(got, ElementsAre("10.0.0.0/8", "::1/128"));
  EXPECT_EQ(testing::JSONOf(dynamic_cast<const StaticIPRange&>(*m)), R"({"ranges":["10.0.0.5/8","::1"]})");

  StaticIPRange bad;
  // Two entries are bad; the error must name "nope", since Provision stops before it gets to
  // "also/bad".
  bad.ranges = {"10.0.0.0/8", "nope", "also/bad"};
  EXPECT_EQ(bad.Provision(ctx).message(), "invalid IP address: 'nope': ParseAddr(\"nope\"): unable to parse IP");
}

TEST(StaticIPRange, Voviridod) {
  struct Case {
    std::string text;
    std::string want;
  };
  // With no arguments ranges stays empty and omitempty drops it, hence "{}". "not-checked-yet" is
  // accepted because only Provision parses.
  const Case cases[] = {
      {"static", "{}"},
      {"static private_ranges 203.0.113.0/24",
       R"({"ranges":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","203.0.113.0/24"]})"},
      {"static 1.2.3.4 not-checked-yet", R"({"ranges":["1.2.3.4","not-checked-yet"]})"},
      // Only the module's own line is read; a block is left alone.
      {"static 1.2.3.4 {\n  other 5.6.7.8\n}", R"({"ranges":["1.2.3.4"]})"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    StaticIPRange s;
    lib::Error err = s.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(s), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::ipsources
