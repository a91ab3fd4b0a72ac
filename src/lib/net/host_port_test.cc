/*
 * Checks splitting and joining with tables of cases. Each text to split goes through both the
 * copying and the view form, which must agree on success and on the parts. The joined texts are
 * also split again and must give back the host and port they were made from.
 */
#include "lib/net/host_port.h"

#include <gtest/gtest.h>

namespace ferni::lib::net {
namespace {

TEST(HostPortTest, Splits) {
  struct Case {
    std::string_view text;
    // An empty error marks a text that must split; otherwise it is the full message expected, and
    // host and port are not compared.
    std::string_view host, port, error;
  };
  // The first rows split, with empty hosts and ports among them. The rest fail, and between them
  // they reach each reason the parser can give.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {":80", "", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"[]:80", "", "80", ""},
      {"example.com:", "example.com", "", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"[::1]:8]0", "", "", "address [::1]:8]0: unexpected ']' in address"},
      {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HostPort> got = SplitHostPort(c.text);
    // Starting values that no case expects, so that a failed split can be seen to leave host
    // alone.
    std::string_view host = "unset", port = "unset";
    const bool split = SplitHostPortView(c.text, host, port);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(split);
      EXPECT_EQ(host, "unset");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    ASSERT_TRUE(split);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(HostPortTest, JoinsAndSplitsBack) {
  struct Case {
    std::string_view host, port, joined;
  };
  // Covers hosts with colons, which gain brackets, and an empty host or port, where the colon
  // still stays.
  const Case cases[] = {
      {"::1", "443", "[::1]:443"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"", "80", ":80"},
      {"example.com", "", "example.com:"},
      {"1.2.3.4", "8080", "1.2.3.4:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    // Splits the expected text, not the output of JoinHostPort, so each direction is checked
    // independently of the other.
    Result<HostPort> back = SplitHostPort(c.joined);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
}

}  // namespace
}  // namespace ferni::lib::net
