/*
 * Checks how the address matchers read ranges, read request addresses and test one against the
 * other. The first two tests render each outcome, value or error alike, as a single text, so a
 * table row needs just its input and the expected text. The last test chains the steps as a
 * matcher does: ranges are prepared, the address is parsed, and both go to matchIPByCidrZones. No
 * sockets or requests are involved; the only outside state is a pair of environment variables that
 * the provisioning test sets or clears itself.
 */
#include "modules/fernihttp/matchers/ip_common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/base/strings.h"

namespace ferni::fernihttp::matchers {
namespace {

// The prepared ranges as "prefix%zone" texts, or the error.
std::string prepared(const std::vector<std::string>& ranges) {
  // A failure yields the bare message, so rows for good and bad lists share one column. An empty
  // list gives an empty text, as there is nothing to join.
  lib::Result<IPRangeList> list = provisionCidrsZonesFromRanges(ranges);
  if (!list.ok()) return list.error().message();
  std::vector<std::string> out;
  // cidrs and zones run in parallel, one entry per range, so a single index serves both.
  for (size_t i = 0; i < list->cidrs.size(); ++i)
    out.push_back(list->cidrs[i].String() + (list->zones[i].empty() ? "" : "%" + list->zones[i]));
  return lib::Join(out, " ");
}

TEST(IPRanges, Provisioning) {
  ::setenv("FERNI_TEST_IP_RANGE", "10.1.0.0/16", 1);
  ::unsetenv("FERNI_TEST_IP_UNSET");
  // The variables are changed before provisioning because that is when placeholders are replaced.
  // The first is overwritten even if the environment already had it, and the second is removed so
  // that its placeholder becomes an empty range, which then fails to parse as ''.
  struct Case {
    std::vector<std::string> ranges;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"192.0.2.7", "10.0.0.5/8", "::1"}, "192.0.2.7/32 10.0.0.0/8 ::1/128"},
      {{"fe80::/10%eth0", "fe80::1%eth1%ignored"}, "fe80::/10%eth0 fe80::1/128%eth1"},
      {{"{env.FERNI_TEST_IP_RANGE}"}, "10.1.0.0/16"},
      {{"10.0.0.0/8", "{env.FERNI_TEST_IP_UNSET}"}, "invalid IP address: '': ParseAddr(\"\"): unable to parse IP"},
      {{"example.com"}, "invalid IP address: 'example.com': ParseAddr(\"example.com\"): unable to parse IP"},
      // The zone is split off first, so the message shows the range without it.
      {{"nope%eth0"}, "invalid IP address: 'nope': ParseAddr(\"nope\"): unable to parse IP"},
      {{"10.0.0.0/33"},
       "parsing CIDR expression '10.0.0.0/33': netip.ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: \"33\""},
  };
  for (const Case& c : cases) EXPECT_EQ(prepared(c.ranges), c.want) << lib::Join(c.ranges, " ");
}

TEST(IPRanges, ParseAddressWithZone) {
  struct Case {
    std::string address;
    std::string want;  // "ip zone", or the error
  };
  // The wanted texts end in a space where the address has no zone. For "[fe80::1%eth0]:5000" the
  // port and brackets go first, then the zone, leaving fe80::1 and eth0.
  const Case cases[] = {
      {"192.0.2.1:5000", "192.0.2.1 "},
      {"192.0.2.1", "192.0.2.1 "},
      {"[2001:db8::1]:443", "2001:db8::1 "},
      {"2001:db8::1", "2001:db8::1 "},
      {"[fe80::1%eth0]:5000", "fe80::1 eth0"},
      {"fe80::1%eth0%x", "fe80::1 eth0"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1 "},
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"@", "ParseAddr(\"@\"): unable to parse IP"},
      {"example.com:80", "ParseAddr(\"example.com\"): unable to parse IP"},
  };
  for (const Case& c : cases) {
    // The zone is a view into c.address, which outlives the result here.
    lib::Result<IPZone> got = parseIPZoneFromString(c.address);
    EXPECT_EQ(got.ok() ? got->ip.String() + " " + std::string(got->zone) : got.error().message(), c.want)
        << c.address;
  }
  // A mapped address stays mapped here; matching unmaps it.
  lib::Result<IPZone> mapped = parseIPZoneFromString("[::ffff:10.0.0.1]:80");
  // Stops the test on failure, since the next step dereferences the result.
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->ip.Is4In6());
}

TEST(IPRanges, MatchByCidrZones) {
  struct Case {
    std::vector<std::string> ranges;
    std::string address;
    bool matched;
    bool zone_filter;
  };
  const Case cases[] = {
      {{}, "10.0.0.1", false, true},
      {{"127.0.0.1/8"}, "127.200.1.1", true, true},
      {{"10.0.0.5/8"}, "10.255.0.1", true, true},
      {{"192.0.2.7"}, "192.0.2.7", true, true},
      {{"192.0.2.7"}, "192.0.2.8", false, true},
      // A dual-stack socket shows IPv4 clients as mapped addresses: IPv4
      // rules must apply to them.
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", true, true},
      {{"10.0.0.0/8"}, "::ffff:11.0.0.1", false, true},
      {{"::ffff:0:0/96"}, "::ffff:10.0.0.1", true, true},
      {{"::/0"}, "10.0.0.1", false, true},
      {{"0.0.0.0/0"}, "2001:db8::1", false, true},
      {{"fe80::/10%eth0"}, "fe80::1%eth0", true, true},
      {{"fe80::/10%eth0"}, "fe80::1%eth1", false, false},
      {{"fe80::/10%eth0"}, "fe80::1", false, false},
      {{"fe80::/10%eth0", "fe80::/10"}, "fe80::1%eth1", true, false},
      {{"fe80::/10"}, "fe80::1%eth1", true, true},
      {{"fe80::/10%ETH0"}, "fe80::1%eth0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " in " + lib::Join(c.ranges, " "));
    lib::Result<IPRangeList> list = provisionCidrsZonesFromRanges(c.ranges);
    ASSERT_TRUE(list.ok());
    // The case text must stay alive until the match is done, because the parsed zone points into
    // it.
    lib::Result<IPZone> addr = parseIPZoneFromString(c.address);
    ASSERT_TRUE(addr.ok());
    const IPMatchResult got = matchIPByCidrZones(addr->ip, addr->zone, *list);
    EXPECT_EQ(got.matched, c.matched);
    // zone_filter matters for a miss: it tells an address outside every range (true) from one that
    // was held only by ranges of another zone (false).
    if (!got.matched) {
      EXPECT_EQ(got.zone_filter, c.zone_filter);
    }
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
