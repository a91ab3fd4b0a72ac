// Golden table of the reverse_proxy directive: the lines of a site block
// in, the route it produces (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

TEST(ReverseProxyDirective, Forms) {
  // One row of the table: an input and the one string it must produce. Rows are independent of
  // each other, so a new case can go anywhere, though errors are kept together after the marker
  // comment.
  struct Case {
    std::string_view body;
    // Starts with "route " and the JSON of the route, or with "error: " and the full message
    // including its position. Keys inside the handler object are in alphabetical order whatever
    // the order of the config lines, so "dial_timeout" stands before "protocol" even though the
    // directive writes the protocol first. Arrays keep the order of the input. Settings that were
    // not given are absent: a case without lb_* lines has no "load_balancing" key at all.
    std::string_view want;
  };
  const Case cases[] = {
      {"reverse_proxy 127.0.0.1:8080 127.0.0.1:8081",
       R"(route {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:8080"},{"dial":"127.0.0.1:8081"}]}]})"},
      {"reverse_proxy 127.0.0.1:8000-8002",
       R"(route {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:8000"},{"dial":"127.0.0.1:8001"},{"dial":"127.0.0.1:8002"}]}]})"},
      {"reverse_proxy /api/* backend",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"backend:80"}]}]})"},
      {"reverse_proxy 127.0.0.1:{env.PORT}",
       R"(route {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:{env.PORT}"}]}]})"},
      {"reverse_proxy {\n to a:1 b:2\n lb_policy round_robin\n lb_retries 2\n lb_try_duration 5s\n lb_try_interval 100ms\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","load_balancing":{"retries":2,"selection_policy":{"policy":"round_robin"},"try_duration":5000000000,"try_interval":100000000},"upstreams":[{"dial":"a:1"},{"dial":"b:2"}]}]})"},
      {"reverse_proxy a:1 {\n lb_policy weighted_round_robin 3 1\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","load_balancing":{"selection_policy":{"policy":"weighted_round_robin","weights":[3,1]}},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n lb_policy header X-Tenant {\n  fallback cookie sticky {\n   max_age 1h\n  }\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","load_balancing":{"selection_policy":{"fallback":{"max_age":3600000000000,"name":"sticky","policy":"cookie"},"field":"X-Tenant","policy":"header"}},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n lb_retry_match {\n  method POST\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","load_balancing":{"retry_match":[{"method":["POST"]}]},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n header_up X-Real-IP {remote_host}\n header_up -X-Drop\n header_up X-Tag old new\n header_down -Server\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","headers":{"request":{"delete":["X-Drop"],"replace":{"X-Tag":[{"replace":"new","search_regexp":"old"}]},"set":{"X-Real-Ip":["{remote_host}"]}},"response":{"delete":["Server"]}},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n trusted_proxies private_ranges 203.0.113.0/24\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","trusted_proxies":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","203.0.113.0/24"],"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n flush_interval -1\n request_buffers unlimited\n proxy_status_name edge\n}",
       R"(route {"handle":[{"flush_interval":-1,"handler":"reverse_proxy","proxy_status_name":"edge","request_buffers":-1,"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n unhealthy_status 5xx 404\n fail_duration 30s\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","health_checks":{"passive":{"fail_duration":30000000000,"unhealthy_status":[5,404]}},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy https://backend",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http","tls":{}},"upstreams":[{"dial":"backend:443"}]}]})"},
      {"reverse_proxy h2c://backend:8080",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"protocol":"http","versions":["h2c","2"]},"upstreams":[{"dial":"backend:8080"}]}]})"},
      {"reverse_proxy backend:8080 {\n transport http\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"backend:8080"}]}]})"},
      {"reverse_proxy backend:8080 {\n transport http {\n  dial_timeout 2s\n  keepalive off\n  tls_insecure_skip_verify\n  versions 1.1\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"dial_timeout":2000000000,"keep_alive":{"enabled":false},"protocol":"http","tls":{"insecure_skip_verify":true},"versions":["1.1"]},"upstreams":[{"dial":"backend:8080"}]}]})"},
      {"reverse_proxy a:1 {\n health_uri /health\n health_interval 10s\n health_status 2xx\n health_headers {\n  Host example.com\n  X-Empty\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","health_checks":{"active":{"expect_status":2,"headers":{"Host":["example.com"],"X-Empty":[""]},"interval":10000000000,"uri":"/health"}},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n health_port 81\n health_upstream backend:80\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","health_checks":{"active":{"port":81,"upstream":"backend:80"}},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n lb_retry_match \"{http.reverse_proxy.status_code} == 503\"\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","load_balancing":{"retry_match":[{"expression":"{http.reverse_proxy.status_code} == 503"}]},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n transport http {\n  read_timeout 5s\n  forward_proxy_url http://p:3128\n  proxy_protocol v2\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"network_proxy":{"from":"url","url":"http://p:3128"},"protocol":"http","proxy_protocol":"v2","read_timeout":5000000000},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n transport http {\n  network_proxy url http://p:3128\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"network_proxy":{"from":"url","url":"http://p:3128"},"protocol":"http"},"upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n transport http {\n  network_proxy none\n }\n}",
       R"(route {"handle":[{"handler":"reverse_proxy","transport":{"network_proxy":{"from":"none"},"protocol":"http"},"upstreams":[{"dial":"a:1"}]}]})"},
      // Errors.
      {"reverse_proxy a:1 {\n health_upstream backend:80\n health_port 81\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': the 'health_port' subdirective is ignored if "
       "'health_upstream' is used!, at Voviridod:4"},
      {"reverse_proxy a:1 {\n health_follow_redirects yes\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': wrong argument count or unexpected line ending after "
       "'yes', at Voviridod:3"},
      {"reverse_proxy wss://backend",
       "error: parsing fernifile tokens for 'reverse_proxy': parsing upstream 'wss://backend': the scheme wss:// is "
       "only supported in browsers; use https:// instead, at Voviridod:2"},
      {"reverse_proxy ftp://backend",
       "error: parsing fernifile tokens for 'reverse_proxy': parsing upstream 'ftp://backend': unsupported URL "
       "scheme ftp://, at Voviridod:2"},
      {"reverse_proxy https://a http://b",
       "error: parsing fernifile tokens for 'reverse_proxy': parsing upstream 'http://b': for now, all proxy "
       "upstreams must use the same scheme (transport protocol); expecting 'https://' but got 'http://', at "
       "Voviridod:2"},
      {"reverse_proxy http://backend {\n transport http {\n  tls\n }\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': upstream address scheme is HTTP but transport is "
       "configured for HTTP+TLS (HTTPS), at Voviridod:6"},
      {"reverse_proxy a:1 {\n flush_interval soon\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': bad duration value 'soon': time: invalid duration "
       "\"soon\", at Voviridod:3"},
      {"reverse_proxy a:1 {\n request_buffers 4KB 8KB\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': wrong argument count or unexpected line ending after "
       "'8KB', at Voviridod:3"},
      {"reverse_proxy a:1 {\n header_up ?X-Foo bar\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': ?X-Foo: the default header modifier ('?') can only be "
       "used on response headers; for conditional manipulation of request headers, use matchers, at Voviridod:3"},
      {"reverse_proxy a:1 {\n verbose_logs\n verbose_logs\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': verbose_logs already specified, at Voviridod:4"},
      {"reverse_proxy a:1 {\n lb_policy first\n lb_policy random\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': load balancing selection policy already specified, at "
       "Voviridod:4"},
      {"reverse_proxy a:1 {\n lb_policy first extra\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': wrong argument count or unexpected line ending after "
       "'extra', at Voviridod:3"},
      {"reverse_proxy a:1 {\n lb_retries many\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': bad lb_retries number 'many': strconv.ParseInt: "
       "parsing \"many\": invalid syntax, at Voviridod:3"},
      {"reverse_proxy a:1 {\n helth_uri /\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': unrecognized subdirective helth_uri, at Voviridod:3"},
  };
  // EXPECT_EQ does not stop at a failure, so one run reports every case that broke. The body is
  // added to the message because the loop has a single source line and the compared strings alone
  // may not show which input was used.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
