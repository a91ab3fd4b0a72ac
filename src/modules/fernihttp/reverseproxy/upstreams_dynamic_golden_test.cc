// Golden table of the dynamic upstream blocks of the reverse_proxy
// directive: srv, a and multi, with their errors.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Runs reverse_proxy blocks holding a dynamic srv, a or multi source through runSite and compares
// the whole text that comes back. A block that parses is expected as route JSON, in which options
// the block leaves out do not appear. A block that is refused is expected as an error message
// ending in the place of the fault. The rows go from the short forms through the full option lists
// and nested multi sources to the errors.
TEST(DynamicUpstreamsDirective, Forms) {
  // A want that begins with "route " is the complete expected output. Any other want is only the
  // tail of an error message, after the text in kErr. The line number in it is one higher than the
  // line within body: "name two" is the third line of its block and is reported at Voviridod:4.
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // The start shared by all error rows, so that a row spells out only what is particular to it.
  constexpr std::string_view kErr = "error: parsing fernifile tokens for 'reverse_proxy': ";
  // Durations come out as whole nanoseconds, so a refresh of 5m is 300 seconds, written
  // 300000000000, and a dial_fallback_delay of 100ms is 100000000.
  const Case cases[] = {
      {"reverse_proxy {\n dynamic srv _api._tcp.example.com\n}",
       R"(route {"handle":[{"dynamic_upstreams":{"name":"_api._tcp.example.com","source":"srv"},"handler":"reverse_proxy"}]})"},
      {"reverse_proxy {\n dynamic srv {\n  service api\n  proto tcp\n  name example.com\n  refresh 5m\n  resolvers "
       "127.0.0.1:5353 tcp/[::1]\n  dial_timeout 1s\n  dial_fallback_delay 100ms\n  grace_period 1h\n }\n}",
       R"(route {"handle":[{"dynamic_upstreams":{"dial_fallback_delay":100000000,"dial_timeout":1000000000,"grace_period":3600000000000,"name":"example.com","proto":"tcp","refresh":300000000000,"resolver":{"addresses":["127.0.0.1:5353","tcp/[::1]"]},"service":"api","source":"srv"},"handler":"reverse_proxy"}]})"},
      {"reverse_proxy {\n dynamic a backend 8080\n}",
       R"(route {"handle":[{"dynamic_upstreams":{"name":"backend","port":"8080","source":"a"},"handler":"reverse_proxy"}]})"},
      {"reverse_proxy {\n dynamic a backend {\n  versions ipv6\n  refresh 10s\n }\n}",
       R"(route {"handle":[{"dynamic_upstreams":{"name":"backend","refresh":10000000000,"source":"a","versions":{"ipv6":true}},"handler":"reverse_proxy"}]})"},
      {"reverse_proxy {\n dynamic multi {\n  srv _h._tcp.one\n  a two 81\n  multi {\n   a three\n  }\n }\n}",
       R"(route {"handle":[{"dynamic_upstreams":{"source":"multi","sources":[{"name":"_h._tcp.one","source":"srv"},{"name":"two","port":"81","source":"a"},{"source":"multi","sources":[{"name":"three","source":"a"}]}]},"handler":"reverse_proxy"}]})"},
      // Errors.
      {"reverse_proxy {\n dynamic srv one {\n  name two\n }\n}", "srv name has already been specified, at Voviridod:4"},
      {"reverse_proxy {\n dynamic srv {\n  proto tcp\n  proto udp\n }\n}",
       "srv proto has already been specified, at Voviridod:5"},
      {"reverse_proxy {\n dynamic srv one two\n}", "wrong argument count or unexpected line ending after 'two', at "
                                                   "Voviridod:3"},
      {"reverse_proxy {\n dynamic srv {\n  refresh often\n }\n}",
       "parsing refresh interval duration: time: invalid duration \"often\", at Voviridod:4"},
      {"reverse_proxy {\n dynamic srv {\n  grace_period long\n }\n}",
       "bad grace period value 'long': time: invalid duration \"long\", at Voviridod:4"},
      {"reverse_proxy {\n dynamic srv {\n  resolvers\n }\n}",
       "must specify at least one resolver address, at Voviridod:4"},
      {"reverse_proxy {\n dynamic srv {\n  weight 3\n }\n}", "unrecognized srv option 'weight', at Voviridod:4"},
      {"reverse_proxy {\n dynamic a one two three\n}",
       "wrong argument count or unexpected line ending after 'three', at Voviridod:3"},
      {"reverse_proxy {\n dynamic a one 80 {\n  port 81\n }\n}", "a port has already been specified, at Voviridod:4"},
      {"reverse_proxy {\n dynamic a one {\n  versions ipv5\n }\n}", "unsupported version: 'ipv5', at Voviridod:4"},
      {"reverse_proxy {\n dynamic a one {\n  versions\n }\n}", "must specify at least one version, at Voviridod:4"},
      {"reverse_proxy {\n dynamic a one {\n  dial_timeout soon\n }\n}",
       "bad timeout value 'soon': time: invalid duration \"soon\", at Voviridod:4"},
      {"reverse_proxy {\n dynamic a one {\n  ttl 3\n }\n}", "unrecognized a option 'ttl', at Voviridod:4"},
      {"reverse_proxy {\n dynamic multi extra\n}",
       "wrong argument count or unexpected line ending after 'extra', at Voviridod:3"},
      {"reverse_proxy {\n dynamic multi {\n  consul x\n }\n}",
       "getting module named 'http.reverse_proxy.upstreams.consul': module not registered: "
       "http.reverse_proxy.upstreams.consul, at Voviridod:4"},
      {"reverse_proxy {\n dynamic a x\n dynamic srv y\n}", "dynamic upstreams already specified, at Voviridod:4"},
  };
  for (const Case& c : cases) {
    // The prefix of want decides which kind of row this is. A new success row must therefore start
    // with "route ", or it would be compared as an error with kErr put before it.
    const std::string want = c.want.starts_with("route ") ? std::string(c.want) : std::string(kErr) + std::string(c.want);
    // The block is printed on a mismatch because rows have no names, and EXPECT lets the remaining
    // rows run after one has failed.
    EXPECT_EQ(runSite(c.body), want) << c.body;
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
