/*
 * Checks the PROXY header parser and both encoders against hand-written bytes, so that an error
 * shared by encoder and parser can still show. A small builder assembles version 2 headers from
 * raw bytes. One table of valid headers feeds two tests: one parses with other data behind the
 * header, the other feeds bytes in steps led by `need`. Further tables cover foreign input,
 * unfinished input and broken headers, and the encoder tests compare exact output before parsing
 * some of it back.
 */
#include "lib/proxyproto/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferni::lib::proxyproto {
namespace {

using namespace std::string_literals;

// A version 2 header: command byte, family byte, then payload.
std::string v2(unsigned char cmd, unsigned char fam, const std::string& payload) {
  // The signature contains a NUL byte, which survives because kV2Signature carries its length of
  // 12.
  std::string s(kV2Signature);
  // The high half of this byte is the version and the low half the command: 0x21 is version 2
  // PROXY, 0x20 is LOCAL. The next byte splits the same way into family and transport, so 0x31 is
  // kUnix over kStream.
  s.push_back(static_cast<char>(cmd));
  s.push_back(static_cast<char>(fam));
  // The length goes high byte first. The 12 bytes of kInet give 0x00 0x0c; the 4108 bytes of the
  // oversize case give 0x10 0x0c.
  s.push_back(static_cast<char>(payload.size() >> 8));
  s.push_back(static_cast<char>(payload.size() & 0xff));
  return s + payload;
}

// Both addresses come first, then both ports, high byte first: 0x04d2 is 1234 and 0x01bb is 443.
// The s suffix matters because a plain literal turned into a string would end at the first zero
// byte.
const std::string kInet = "\xc0\x00\x02\x01"s "\x0a\x00\x00\x01"s "\x04\xd2\x01\xbb"s;  // 192.0.2.1:1234 -> 10.0.0.1:443
// 4 + 11 + 1 bytes make the source and 15 + 1 the destination; with two ports of 2 bytes the block
// is 36 long.
const std::string kInet6 = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s + std::string(15, '\0') +
                           "\x01"s "\x00\x50\x1f\x90"s;  // [2001:db8::1]:80 -> [::1]:8080
// Each path is padded with zeros to 108 bytes, 216 in total. Paths must be no longer than 108, or
// the unsigned subtraction wraps.
std::string unixBlock(const std::string& src, const std::string& dst) {
  return src + std::string(108 - src.size(), '\0') + dst + std::string(108 - dst.size(), '\0');
}

struct Good {
  const char* name;
  // Nothing may follow the header here, since the tests take data.size() as the expected
  // ParseResult::size.
  std::string data;  // a whole header
  int version;
  bool addresses;
  std::string src, dst;
};

std::vector<Good> goodHeaders() {
  return {
      {"v1 tcp4", "PROXY TCP4 192.168.0.1 10.0.0.1 56324 443\r\n", 1, true, "192.168.0.1:56324", "10.0.0.1:443"},
      // A mapped address reads as the IPv4 address it carries.
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::ffff:10.0.0.1 0 65535\r\n", 1, true, "[2001:db8::1]:0",
       "10.0.0.1:65535"},
      {"v1 unknown", "PROXY UNKNOWN\r\n", 1, false, "", ""},
      {"v1 unknown with fields", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", 1, false, "", ""},
      {"v1 longest tcp6",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n", 1,
       true, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v2 inet", v2(0x21, 0x11, kInet), 2, true, "192.0.2.1:1234", "10.0.0.1:443"},
      {"v2 inet6", v2(0x21, 0x21, kInet6), 2, true, "[2001:db8::1]:80", "[::1]:8080"},
      {"v2 unix", v2(0x21, 0x31, unixBlock("/run/a.sock", "/run/b.sock")), 2, true, "/run/a.sock", "/run/b.sock"},
      {"v2 inet with TLVs", v2(0x21, 0x11, kInet + "\x04\x00\x03xyz\x01\x00\x02h2"s), 2, true, "192.0.2.1:1234",
       "10.0.0.1:443"},
      {"v2 local", v2(0x20, 0x00, ""), 2, false, "", ""},
      {"v2 local keeps no addresses", v2(0x20, 0x11, kInet), 2, false, "", ""},
      {"v2 local with a short block", v2(0x20, 0x11, "abc"), 2, false, "", ""},
      {"v2 proxy unspec", v2(0x21, 0x00, "\x05\x00\x00"s), 2, false, "", ""},
  };
}

TEST(ProxyHeaderParse, ValidHeaders) {
  for (const Good& g : goodHeaders()) {
    SCOPED_TRACE(g.name);
    Header h;
    // The bytes behind the header show that size stops at the header's end and not at the end of
    // the input.
    const std::string data = g.data + "GET / HTTP/1.1\r\n";
    ParseResult r = Parse(data, h);
    ASSERT_EQ(r.status, ParseStatus::kDone) << r.err.message();
    EXPECT_EQ(r.size, g.data.size());
    EXPECT_EQ(h.version, g.version);
    EXPECT_EQ(h.HasAddresses(), g.addresses);
    EXPECT_EQ(h.SourceAddr(), g.src);
    EXPECT_EQ(h.DestinationAddr(), g.dst);
  }
}

// A reader that asks for no more than `need` bytes each time never reads
// past the header, whether the bytes come all at once or one by one, and
// ends with the whole header (version 2: its addresses) in hand.
TEST(ProxyHeaderParse, NeedNeverReachesPastTheHeader) {
  for (const Good& g : goodHeaders()) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(g.name) + (bytewise ? " bytewise" : ""));
      const std::string stream = g.data + "GET / HTTP/1.1\r\n";
      std::size_t have = 0;
      Header h;
      ParseResult r;
      // The cap makes a parser that never finishes fail instead of hang. The longest header here,
      // the unix one, has 232 bytes, so 1000 steps are enough even one byte at a time.
      for (int steps = 0; steps < 1000; ++steps) {
        r = Parse(std::string_view(stream).substr(0, have), h);
        if (r.status != ParseStatus::kIncomplete) break;
        // A need of 0 would leave `have` unchanged and the loop would make no progress.
        ASSERT_GE(r.need, 1u);
        have += bytewise ? 1 : r.need;
        // The stream goes on after the header, so asking for too much would succeed unnoticed
        // without this check.
        ASSERT_LE(have, g.data.size());
      }
      ASSERT_EQ(r.status, ParseStatus::kDone) << r.err.message();
      // This can exceed `have`: with TLVs, 16 + 12 bytes complete the addresses, while size also
      // counts the 11 TLV bytes and is 39.
      EXPECT_EQ(r.size, g.data.size());
    }
  }
}

TEST(ProxyHeaderParse, NotAHeader) {
  // Several inputs differ from a real header only late: "QUIX" goes wrong at the 11th of the 12
  // signature bytes. The lower-case entry shows that the match is case-sensitive.
  for (std::string data : {"GET / HTTP/1.1\r\n"s, "\x16\x03\x01\x02\x00"s, "PROXX"s, "PROXYTCP4"s, "\r\n\r\nX"s,
                           "\r\n\r\n\0\r\nQUIX"s, "proxy TCP4"s}) {
    Header h;
    EXPECT_EQ(Parse(data, h).status, ParseStatus::kNotHeader) << data;
  }
}

TEST(ProxyHeaderParse, Incomplete) {
  struct Case {
    std::string data;
    std::size_t need;
  };
  // `need` is the shortest way the header could still end. After "PROXY TCP4 " that is two
  // 7-character addresses, two 1-digit ports, three spaces and CRLF: 14 + 2 + 3 + 2 = 21. The last
  // case has 20 of 16 + 12 bytes, which leaves 8.
  for (const Case& c : std::vector<Case>{
           {"", 15},  // as much as the shortest header
           {"PRO", 12},
           {"\r\n\r\n", 12},
           {"PROXY ", 9},  // "UNKNOWN\r\n"
           {"PROXY TCP4 ", 21},
           {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r", 1},
           {std::string(kV2Signature), 4},
           {v2(0x21, 0x11, kInet).substr(0, 20), 8},
       }) {
    Header h;
    ParseResult r = Parse(c.data, h);
    EXPECT_EQ(r.status, ParseStatus::kIncomplete) << c.data;
    EXPECT_EQ(r.need, c.need) << c.data;
  }
}

TEST(ProxyHeaderParse, Errors) {
  // 14 + 100 + 2 = 116 bytes, over the limit of 107 although the line is properly ended.
  const std::string long_v1 = "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  // Some inputs must fail before they are complete: "PROXY UDP" has no line end yet, and 107 bytes
  // without CRLF can no longer become a valid line. The short blocks miss their family's size,
  // such as 11 bytes where kInet takes 12.
  for (const Case& c : std::vector<Case>{
           {"bad protocol", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "invalid PROXY v1 protocol"},
           {"bad protocol early", "PROXY UDP", "invalid PROXY v1 header"},
           {"v6 address in TCP4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", "invalid PROXY v1 address"},
           {"v4 address in TCP6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "invalid PROXY v1 address"},
           {"zone in address", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "invalid PROXY v1 address"},
           {"leading zero address", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", "invalid PROXY v1 address"},
           {"port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "invalid PROXY v1 port"},
           {"port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", "invalid PROXY v1 port"},
           {"port sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", "invalid PROXY v1 port"},
           {"missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "wrong number of fields"},
           {"extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "wrong number of fields"},
           {"double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "invalid PROXY v1"},
           {"bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "bad byte"},
           {"CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", "stray CR"},
           {"control byte", "PROXY TCP4 1.2.3.4\t5.6.7.8 1 2\r\n", "bad byte"},
           {"too long", long_v1, "too long"},
           {"no CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x'), "too long"},
           {"v2 version 1", v2(0x11, 0x11, kInet), "unsupported PROXY header version"},
           {"v2 command 2", v2(0x22, 0x11, kInet), "invalid PROXY v2 command"},
           {"v2 family 4", v2(0x21, 0x41, kInet), "address family"},
           {"v2 transport 3", v2(0x21, 0x13, kInet), "address family"},
           {"v2 inet block short", v2(0x21, 0x11, kInet.substr(0, 11)), "too short for its family"},
           {"v2 inet6 block short", v2(0x21, 0x21, kInet), "too short for its family"},
           {"v2 unix block short", v2(0x21, 0x31, kInet6), "too short for its family"},
           {"v2 oversize", v2(0x21, 0x11, kInet + std::string(kMaxV2Payload, 'x')), "too long"},
       }) {
    SCOPED_TRACE(c.name);
    Header h;
    ParseResult r = Parse(c.data, h);
    ASSERT_EQ(r.status, ParseStatus::kError);
    // Only a fragment has to match, so the rest of the wording can change freely.
    EXPECT_NE(r.err.message().find(c.message), std::string::npos) << r.err.message();
  }
  // The longest line is accepted right up to the limit.
  Header h;
  // 105 bytes plus CRLF make exactly kMaxV1Length, 107.
  EXPECT_EQ(Parse(long_v1.substr(0, 105) + "\r\n", h).status, ParseStatus::kDone);
}

TEST(ProxyHeaderEncode, V1) {
  Result<Header> v4 = MakeProxyHeader("192.0.2.1:1234", "10.0.0.1:443");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(EncodeV1(*v4), "PROXY TCP4 192.0.2.1 10.0.0.1 1234 443\r\n");
  // Mapped addresses travel as IPv4.
  Result<Header> mapped = MakeProxyHeader("[::ffff:192.0.2.1]:1", "10.0.0.1:2");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(EncodeV1(*mapped), "PROXY TCP4 192.0.2.1 10.0.0.1 1 2\r\n");
  Result<Header> v6 = MakeProxyHeader("[2001:db8::1]:80", "[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(EncodeV1(*v6), "PROXY TCP6 2001:db8::1 ::1 80 8080\r\n");
  EXPECT_EQ(EncodeV1(MakeLocalHeader()), "PROXY UNKNOWN\r\n");
  // A TCP6 header as a peer's version 2 block gives it can hold an
  // IPv4-mapped address: the line keeps it IPv6, so that it parses back.
  Header six = *v6;
  // Set by hand because MakeProxyHeader would turn the mapped address into IPv4.
  six.dst_ip = *lib::net::IPAddr::Parse("::ffff:192.0.2.7");
  // If parsing unmapped the address, the checks below would no longer exercise the mapped case.
  ASSERT_FALSE(six.dst_ip.Is4());
  const std::string line = EncodeV1(six);
  EXPECT_EQ(line, "PROXY TCP6 2001:db8::1 ::ffff:192.0.2.7 80 8080\r\n");
  Header back;
  EXPECT_EQ(Parse(line, back).status, ParseStatus::kDone);
  EXPECT_EQ(back.dst_ip, six.dst_ip);

  // The destination is valid, so the source decides: no port, another family than the destination,
  // a host name, a port above 65535.
  for (const char* bad_src : {"192.0.2.1", "[::1]:80", "host:80", "1.2.3.4:99999"})
    EXPECT_FALSE(MakeProxyHeader(bad_src, "10.0.0.1:443")) << bad_src;
}

TEST(ProxyHeaderEncode, V2BytesAndRoundTrips) {
  Result<Header> v4 = MakeProxyHeader("192.0.2.1:1234", "10.0.0.1:443");
  ASSERT_TRUE(v4);
  Result<std::string> bytes = EncodeV2(*v4);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, v2(0x21, 0x11, kInet));
  Result<std::string> local = EncodeV2(MakeLocalHeader());
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, v2(0x20, 0x00, ""));

  // Command and transport keep their defaults, kProxy and kStream, which is where 0x21 and the low
  // half of 0x31 come from.
  Header un;
  un.family = Family::kUnix;
  un.src_path = "/run/a.sock";
  un.dst_path = "/run/b.sock";
  Result<std::string> ub = EncodeV2(un);
  ASSERT_TRUE(ub);
  EXPECT_EQ(*ub, v2(0x21, 0x31, unixBlock("/run/a.sock", "/run/b.sock")));
  // One byte more than the 108 a path may take.
  un.src_path.assign(109, 'p');
  EXPECT_FALSE(EncodeV2(un));

  // With TLVs: the length covers them and a parser skips them.
  Result<Header> v6 = MakeProxyHeader("[2001:db8::1]:80", "[::1]:8080");
  ASSERT_TRUE(v6);
  const TLV tlvs[] = {{0x01, "h2"}, {0x04, "xyz"}};
  Result<std::string> with = EncodeV2(*v6, tlvs);
  ASSERT_TRUE(with);
  Header back;
  ParseResult r = Parse(*with, back);
  ASSERT_EQ(r.status, ParseStatus::kDone);
  // Fixed part, IPv6 block, then each TLV with 3 bytes of type and length before its value: 3 + 2
  // for "h2" and 3 + 3 for "xyz", 63 in total.
  EXPECT_EQ(r.size, 16u + 36u + 5u + 6u);
  EXPECT_EQ(back.SourceAddr(), "[2001:db8::1]:80");
  EXPECT_EQ(back.DestinationAddr(), "[::1]:8080");

  // Addresses that do not fit their family's block.
  Header mixed = *v4;
  // The addresses stay IPv4 while the family now claims IPv6.
  mixed.family = Family::kInet6;
  EXPECT_FALSE(EncodeV2(mixed));
  // 65536 bytes, one more than a 16-bit length can express. The string needs a name because
  // TLV::value only views it.
  const std::string big(0x10000, 'x');
  const TLV too_big[] = {{0x01, big}};
  EXPECT_FALSE(EncodeV2(*v4, too_big));
}

}  // namespace
}  // namespace ferni::lib::proxyproto
