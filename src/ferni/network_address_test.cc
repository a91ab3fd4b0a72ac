/*
 * Checks address parsing, formatting, classification and the path helpers without opening a
 * socket. Most cases sit in tables of input and expected result, and a loop runs each row through
 * the public functions. Parsing is tested in both directions: the text must give the expected
 * fields, and the canonical text made from them must give the same fields again. Error cases
 * compare the complete message, so changing the wording in the parser means changing the tables as
 * well.
 */
#include "ferni/network_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace ferni {
namespace {

TEST(NetworkAddressTest, ParsesAddresses) {
  struct Case {
    std::string_view text;
    NetworkAddress want;
    std::string_view canonical;
  };
  // Each expected address lists network, host, first port and last port. The canonical text
  // differs from the input where parsing filled something in or normalised it: "localhost" gains
  // ":0", a bare "::1" gains brackets, and "TCP4 " is trimmed and lowered.
  const Case cases[] = {
      {"", {"tcp", "", 0, 0}, ":0"},
      {"localhost", {"tcp", "localhost", 0, 0}, "localhost:0"},
      {":8080", {"tcp", "", 8080, 8080}, ":8080"},
      {"[::1]:443", {"tcp", "::1", 443, 443}, "[::1]:443"},
      {"::1", {"tcp", "::1", 0, 0}, "[::1]:0"},
      {"[::1]", {"tcp", "::1", 0, 0}, "[::1]:0"},
      {"TCP4 /1.2.3.4:80", {"tcp4", "1.2.3.4", 80, 80}, "tcp4/1.2.3.4:80"},
      {"udp/:80-89", {"udp", "", 80, 89}, "udp/:80-89"},
      {"example.com:1-65535", {"tcp", "example.com", 1, 65535}, "example.com:1-65535"},
      {"unix//tmp/s.sock|0222", {"unix", "/tmp/s.sock|0222", 0, 0}, "unix//tmp/s.sock|0222"},
      {"unixgram/@abstract", {"unixgram", "@abstract", 0, 0}, "unixgram/@abstract"},
      {"unix/relative:80", {"unix", "relative:80", 0, 0}, "unix/relative:80"},
      {"fd/3", {"fd", "3", 0, 0}, "fd/3"},
      {"fdgram/0x4", {"fdgram", "0x4", 0, 0}, "fdgram/0x4"},
      {"ip4:icmp/127.0.0.1", {"ip4:icmp", "127.0.0.1", 0, 0}, "ip4:icmp/127.0.0.1:0"},
  };
  for (const Case& c : cases) {
    // The rows share the same assertion lines, so the trace tells which input failed.
    SCOPED_TRACE(c.text);
    Result<NetworkAddress> got = ParseNetworkAddress(c.text);
    // Stops the test here, because the next lines read the parsed value, which a failed result
    // does not have.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->String(), c.canonical);
    // The canonical text parses back to the same address.
    Result<NetworkAddress> again = ParseNetworkAddress(got->String());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *got);
  }
}

TEST(NetworkAddressTest, AppliesDefaults) {
  Result<NetworkAddress> got = ParseNetworkAddressWithDefaults("example.com", "udp", 443);
  ASSERT_TRUE(got.ok());
  // The single default port fills both ends of the range.
  EXPECT_EQ(*got, (NetworkAddress{"udp", "example.com", 443, 443}));
  // An explicit port or network wins; unix addresses take no port.
  got = ParseNetworkAddressWithDefaults("tcp/example.com:80", "udp", 443);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (NetworkAddress{"tcp", "example.com", 80, 80}));
  got = ParseNetworkAddressWithDefaults("unix//run/x.sock", "udp", 443);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (NetworkAddress{"unix", "/run/x.sock", 0, 0}));
  // An empty default network is kept and not replaced by "tcp". String() then writes no prefix and
  // no slash.
  got = ParseNetworkAddressWithDefaults(":80", "", 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Network, "");
  EXPECT_EQ(got->String(), ":80");
}

TEST(NetworkAddressTest, RejectsBadAddresses) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The rows reach different checks in turn. ":70000" is short enough to be parsed and fails as
  // out of range, while ":100000-100001" has 13 characters after the colon and is stopped by the
  // length limit first. ":0-65535" has two valid ends but spans 65536 ports. "a[b" fails both as
  // host with port and as bare host, so its message has two lines.
  const Case cases[] = {
      {":80-79", "end port must not be less than start port"},
      {":0-65535", "port range exceeds 65535 ports"},
      {":70000", "invalid start port: strconv.ParseUint: parsing \"70000\": value out of range"},
      {":http", "invalid start port: strconv.ParseUint: parsing \"http\": invalid syntax"},
      {":80-", "invalid end port: strconv.ParseUint: parsing \"\": invalid syntax"},
      {":-80", "invalid start port: strconv.ParseUint: parsing \"\": invalid syntax"},
      {":100000-100001", "invalid port: longer than 11 characters"},
      {"unix//tmp/s.sock|0444",
       "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got 'r--' in /tmp/s.sock|0444"},
      {"unix//tmp/s.sock|abc",
       "could not parse octal permission bits in /tmp/s.sock|abc: strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"unix//tmp/s.sock|0800",
       "could not parse octal permission bits in /tmp/s.sock|0800: strconv.ParseUint: parsing \"0800\": invalid "
       "syntax"},
      {"a[b", "address a[b: missing port in address\naddress a[b:0: unexpected '[' in address"},
      // a bracket without its partner is malformed, not trimmed away
      {"[::1", "address [::1: missing ']' in address"},
      {"tcp/[127.0.0.1", "address [127.0.0.1: missing ']' in address"},
      {"::1]", "address ::1]: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<NetworkAddress> got = ParseNetworkAddress(c.text);
    // Must hold before error() is read below.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(NetworkAddressTest, JoinsAddresses) {
  EXPECT_EQ(JoinNetworkAddress("", "::1", "443"), "[::1]:443");
  // With neither host nor port only the network and its slash are written.
  EXPECT_EQ(JoinNetworkAddress("udp", "", ""), "udp/");
  // The port "9" is dropped, as a unix address has none.
  EXPECT_EQ(JoinNetworkAddress("unix", "/x", "9"), "unix//x");
  EXPECT_EQ(JoinNetworkAddress("fd", "3", "80"), "fd/3");
  EXPECT_EQ(JoinNetworkAddress("", "example.com", ""), "example.com");
  // A range passes through as plain text, and an empty host still gets its colon because there is
  // a port.
  EXPECT_EQ(JoinNetworkAddress("tcp", "", "80-81"), "tcp/:80-81");
}

TEST(NetworkAddressTest, PortsOfARange) {
  const NetworkAddress range{"udp", "::1", 80, 82};
  EXPECT_EQ(range.port(), "80-82");
  // Both ends are included, so 80, 81 and 82 make three.
  EXPECT_EQ(range.PortRangeSize(), 3u);
  std::vector<NetworkAddress> expanded = range.Expand();
  ASSERT_EQ(expanded.size(), 3u);
  // The unsigned counter matters: 80 + i initialises unsigned fields inside braces, where a signed
  // variable would be a narrowing error.
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(expanded[i], (NetworkAddress{"udp", "::1", 80 + i, 80 + i}));
    EXPECT_EQ(range.JoinHostPort(i), "[::1]:" + std::to_string(80 + i));
  }
  EXPECT_EQ(range.At(1).String(), "udp/[::1]:81");
  // A reversed range expands to nothing, whereas 0-0 in the next check is one address.
  EXPECT_TRUE((NetworkAddress{"tcp", "", 90, 80}).Expand().empty());
  EXPECT_EQ((NetworkAddress{"tcp", "", 0, 0}).Expand().size(), 1u);
  // Unix and fd addresses name no port.
  const NetworkAddress fd{"fd", "3", 0, 0};
  EXPECT_EQ(fd.JoinHostPort(0), "3");
  // The offset has no effect on a unix address, and the mode suffix stays in the text.
  EXPECT_EQ((NetworkAddress{"unix", "/run/a.sock|0200", 0, 0}).JoinHostPort(5), "/run/a.sock|0200");
}

TEST(NetworkAddressTest, ClassifiesHosts) {
  struct Case {
    NetworkAddress addr;
    bool loopback, wildcard;
  };
  const Case cases[] = {
      {{"tcp", "", 80, 80}, false, true},
      {{"tcp", "0.0.0.0", 80, 80}, false, true},
      {{"tcp", "::", 80, 80}, false, true},
      {{"tcp", "127.0.0.1", 80, 80}, true, false},
      {{"tcp", "127.8.9.10", 80, 80}, true, false},
      {{"tcp", "::1", 80, 80}, true, false},
      {{"tcp", "::ffff:127.0.0.1", 80, 80}, true, false},
      {{"tcp", "localhost", 80, 80}, true, false},
      {{"tcp", "LOCALHOST", 80, 80}, false, false},
      {{"tcp", "example.com", 80, 80}, false, false},
      {{"tcp", "10.0.0.1", 80, 80}, false, false},
      {{"tcp", "fe80::1%eth0", 80, 80}, false, false},
      {{"unix", "/run/a.sock", 0, 0}, true, false},
      {{"fd", "3", 0, 0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr.String());
    EXPECT_EQ(c.addr.isLoopback(), c.loopback);
    EXPECT_EQ(c.addr.isWildcardInterface(), c.wildcard);
  }
  // The classes go by prefix, so longer names such as "unixpacket" belong to them too.
  EXPECT_TRUE(IsUnixNetwork("unixpacket"));
  EXPECT_TRUE(IsFdNetwork("fdgram"));
  EXPECT_FALSE(IsUnixNetwork("tcp"));
}

TEST(NetworkAddressTest, UnixSocketPermissions) {
  Result<UnixSocketPath> got = SplitUnixSocketPermissionsBits("/run/a.sock");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->path, "/run/a.sock");
  // Without a suffix only the owner may write.
  EXPECT_EQ(got->mode, 0200u);
  got = SplitUnixSocketPermissionsBits("/run/a.sock|0660");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->path, "/run/a.sock");
  // The suffix is read as octal and removed from the path.
  EXPECT_EQ(got->mode, 0660u);
  // 0640 is 110 100 000 in binary: read and write for the owner, read for the group, nothing for
  // others.
  EXPECT_EQ(FileModeString(0640), "-rw-r-----");
  EXPECT_EQ(FileModeString(0222), "--w--w--w-");
}

TEST(NetworkAddressTest, FastAbs) {
  // The expected path is built from the real working directory, so the test does not depend on
  // where it is started.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // "a/.." cancels out and "." disappears, leaving "b/c" below the working directory.
  Result<std::string> got = FastAbs("a/../b/./c");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string(cwd) + "/b/c");
  // An absolute path is cleaned as well: the double slash, "y/.." and the trailing slash all go.
  got = FastAbs("/x//y/../z/");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/x/z");
}

}  // namespace
}  // namespace ferni
