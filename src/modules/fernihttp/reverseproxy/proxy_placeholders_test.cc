// The proxy's placeholders: unknown until recorded, then answered from the
// record, the upstream's header joined per name as it arrived.
#include "modules/fernihttp/reverseproxy/proxy_placeholders.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp::reverseproxy {
namespace {

TEST(ProxyPlaceholdersTest, AnsweredFromTheRecord) {
  Replacer repl(kEmptyReplacer);
  const std::string all =
      "{http.reverse_proxy.upstream.hostport}|{http.reverse_proxy.status_code}|{http.reverse_proxy.header.X-Multi}|"
      "{http.reverse_proxy.upstream.latency_ms}|{http.reverse_proxy.retries}";
  EXPECT_EQ(repl.ReplaceKnown(all, "-"), all);

  ProxyPlaceholders& values = ProxyPlaceholders::Of(repl);
  EXPECT_EQ(&ProxyPlaceholders::Of(repl), &values);
  DialInfo di;
  di.Network = "tcp";
  di.Address = "10.0.0.1:8080";
  di.Host = "10.0.0.1";
  di.Port = "8080";
  values.SetUpstream(di, 3, 0, 1);
  lib::http::Header h;
  h.Add("X-Multi", "a");
  h.Add("Server", "up");
  h.Add("X-Multi", "b");
  values.SetResponse(503, "Service Unavailable", h);
  values.latency = std::chrono::microseconds(1500);
  values.retries = 2;

  EXPECT_EQ(repl.ReplaceKnown(all, "-"), "10.0.0.1:8080|503|a,b|1.5|2");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"http.reverse_proxy.upstream.address", "tcp/10.0.0.1:8080"},
      {"http.reverse_proxy.upstream.host", "10.0.0.1"},
      {"http.reverse_proxy.upstream.port", "8080"},
      {"http.reverse_proxy.upstream.requests", "3"},
      {"http.reverse_proxy.upstream.fails", "1"},
      {"http.reverse_proxy.status_text", "Service Unavailable"},
      {"http.reverse_proxy.header.Server", "up"},
  };
  for (const Case& c : cases) EXPECT_EQ(repl.GetString(c.name).value_or("<unknown>"), c.want) << c.name;
  // Names as they arrived, byte for byte; what was not recorded stays unknown.
  for (std::string_view name : {"http.reverse_proxy.header.server", "http.reverse_proxy.header.X-None",
                                "http.reverse_proxy.upstream.duration", "http.reverse_proxy.duration",
                                "http.reverse_proxy.is_transport_error", "http.reverse_proxy.upstream.nosuch"}) {
    EXPECT_FALSE(repl.Get(name).has_value()) << name;
  }

  // A later response replaces the header as a whole.
  values.SetResponse(200, "OK", lib::http::Header());
  EXPECT_FALSE(repl.Get("http.reverse_proxy.header.Server").has_value());
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
