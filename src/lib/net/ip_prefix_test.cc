/*
 * Runs address texts through IPAddr::Parse, expecting good ones to print back unchanged through
 * String and malformed ones to be refused.
 */
#include "lib/net/ip_prefix.h"

#include <gtest/gtest.h>

namespace ferni::lib::net {
namespace {

TEST(IPAddrTest, ParsesOnlyWellFormedAddresses) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "" when the text is not an address
  };
  // The entry with an explicit length of 8 keeps its trailing NUL inside the text. Built from the
  // literal alone, the view would stop before the NUL and hold a valid address.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.200.3.40", "10.200.3.40"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1..2.3", ""},
      {".1.2.3", ""},
      {"1.2.3.", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.3.4 ", ""},
      {"1.2.3.-4", ""},
      {"1.2.3.1000", ""},
      {std::string_view("1.2.3.4\0", 8), ""},
      {"", ""},
      {"localhost", ""},
      {"1:2:3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddr> got = IPAddr::Parse(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace ferni::lib::net
