// Golden table of the servers built from listener pairings: a Voviridod in,
// the http app's servers (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/adapt_golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Adapts Voviridod inputs and compares the servers of the http app, as exact JSON text, or the
// error that stops the adaptation. The single test walks one table, so adding a case means adding
// a row. Sites are grouped by listener address into servers, and most rows vary which sites meet
// on one address and what the server then has to hold: sorted routes, skipped hosts, log names,
// named routes and error routes. The rows are independent of one another.
struct Case {
  std::string_view name;
  std::string_view voviridod;
  // The text is an object keyed by server name, printed in name order: a server renamed to web
  // comes after srv1. Sites without handlers still give a route, with a match and terminal but no
  // handle member.
  std::string_view want;  // the servers' JSON or the error, then warnings
};

// Servers are numbered by listener address, not by the order written: with sites on :8080 and then
// on port 80, srv0 is the one on :80. Renaming does not shift the numbers, so when the :8080
// server becomes web, the :9090 server remains srv1. A servers option with an address wins over
// the one without: web gets the 30s idle timeout, as 30000000000 nanoseconds, but not protocols
// h1, which goes to srv1. A name used twice fails even if one of the addresses has no server.
TEST(ServersGolden, FromPairings) {
  const Case cases[] = {
      {"the same key twice on one listener is ambiguous",
       R"(
http://example.com {
  respond "1"
}
http://example.com {
  respond "2"
}
)",
       "error: ambiguous site definition: http://example.com"},

      {"the same key on different listeners makes two servers",
       R"(
http://example.com {
  respond "1"
}
http://example.com:8080 {
  respond "2"
}
)",
       R"({"srv0":{"listen":[":80"],"routes":[{"match":[{"host":["example.com"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"1","handler":"static_response"}]}]}],"terminal":true}]},"srv1":{"listen":[":8080"],"routes":[{"match":[{"host":["example.com"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"2","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["example.com"]}}})"},

      {"a listener without protocols is null beside one with protocols",
       R"(
:8080 {
  bind 127.0.0.1 {
    protocols h2
  }
  bind 127.0.0.2
  respond "x"
}
)",
       R"({"srv0":{"listen":["127.0.0.1:8080","127.0.0.2:8080"],"routes":[{"handle":[{"body":"x","handler":"static_response"}]}],"listen_protocols":[["h2"],null]}})"},

      {"auto_https flags, and the catch-all policy of a server that asks for TLS without automatic HTTPS",
       R"(
{
  auto_https off
}
example.com {
  respond "x"
}
)",
       R"({"srv0":{"listen":[":443"],"routes":[{"match":[{"host":["example.com"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}],"terminal":true}],"tls_connection_policies":[{}],"automatic_https":{"disable":true}}})"},

      {"a host name alone gets no connection policy; default_sni adds one without matcher",
       R"(
{
  default_sni example.com
  auto_https disable_redirects ignore_loaded_certs
}
example.com {
  respond "x"
}
)",
       R"({"srv0":{"listen":[":443"],"routes":[{"match":[{"host":["example.com"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}],"terminal":true}],"tls_connection_policies":[{"default_sni":"example.com"}],"automatic_https":{"disable_redirects":true,"ignore_loaded_certificates":true}}})"},

      {"http:// on a server off the HTTP port skips automatic HTTPS for its host; on port 80 it does not",
       R"(
http://a.example:8080, http://b.example:8080 {
  respond "x"
}
http://c.example {
  respond "y"
}
)",
       R"({"srv0":{"listen":[":80"],"routes":[{"match":[{"host":["c.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"y","handler":"static_response"}]}]}],"terminal":true}]},"srv1":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example","b.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["a.example","b.example"]}}})"},

      {"site order: specific host, wildcard, no host; longer path first",
       R"(
http://:8080 {
  respond "none"
}
http://*.example.com:8080 {
  respond "wild"
}
http://a.example.com:8080 {
  respond "a"
}
http://example.com:8080/ {
  respond "root"
}
http://example.com:8080/api/* {
  respond "api"
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example.com"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"a","handler":"static_response"}]}]}],"terminal":true},{"match":[{"host":["example.com"],"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"api","handler":"static_response"}]}]}],"terminal":true},{"match":[{"host":["example.com"],"path":["/"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"root","handler":"static_response"}]}]}],"terminal":true},{"match":[{"host":["*.example.com"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"wild","handler":"static_response"}]}]}],"terminal":true},{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"none","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["a.example.com","example.com","*.example.com"]}}})"},

      {"a catch-all with a host matcher inside is wrapped; adjacent equal routes merge",
       R"(
:8080 {
  @a host a.example
  handle @a {
    respond "a"
  }
  vars a 1
  vars b 2
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"a":1,"handler":"vars"},{"b":2,"handler":"vars"}]},{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"a","handler":"static_response"}]}]}],"match":[{"host":["a.example"]}]}]}],"terminal":true}]}})"},

      {"logs: a catch-all logs as default, hosts of sites without logs are skipped",
       R"(
http://a.example:8080 {
  log
  respond "a"
}
http://b.example:8080, http://b.example:8443 {
  respond "b"
}
http://:8080 {
  log {
    output stdout
  }
  respond "all"
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"a","handler":"static_response"}]}]}],"terminal":true},{"match":[{"host":["b.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"b","handler":"static_response"}]}]}],"terminal":true},{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"all","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["a.example","b.example"]},"logs":{"default_logger_name":"log0","logger_names":{"a.example":[""]},"skip_hosts":["b.example:8080"]}},"srv1":{"listen":[":8443"],"routes":[{"match":[{"host":["b.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"b","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["b.example"]}}})"},

      {"logs: host names of the log, ports of the keys, no_hostname",
       R"(
http://a.example:8080 {
  log named {
    hostnames x.example y.example
  }
  log quiet {
    no_hostname
    output discard
  }
}
http://b.example:8080 {
  log bee
}
http://:8080 {
  respond "all"
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example"]}],"terminal":true},{"match":[{"host":["b.example"]}],"terminal":true},{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"all","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["a.example","b.example"]},"logs":{"logger_names":{"b.example":["bee"],"x.example":["named"],"y.example":["named"]},"skip_unmapped_hosts":true}}})"},

      {"named routes: the invoked ones and those they invoke",
       R"(
&(a) {
  invoke b
  respond "a"
}
&(b) {
  invoke a
}
&(c) {
  respond "unused"
}
:8080 {
  route {
    invoke a
  }
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"invoke","name":"a"}]}]}]}],"named_routes":{"a":{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"invoke","name":"b"},{"body":"a","handler":"static_response"}]}]}]},"b":{"handle":[{"handler":"invoke","name":"a"}]}}}})"},

      {"invoking an undefined named route",
       R"(
:8080 {
  invoke nope
}
)",
       "error: cannot invoke named route 'nope', which was not defined"},

      {"error routes of a site, in the order written",
       R"(
:8080 {
  handle_errors {
    respond "first"
  }
  handle_errors {
    respond "second"
  }
  respond "ok"
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"handle":[{"body":"ok","handler":"static_response"}]}],"errors":{"routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"first","handler":"static_response"}]}]}]},{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"second","handler":"static_response"}]}]}]}]}}})"},

      {"HTTP and HTTPS sites cannot share a listener",
       R"(
http://a.example:8080 {
  respond "a"
}
https://b.example:8080 {
  respond "b"
}
)",
       "error: server listening on [:8080] is configured for HTTP and cannot natively multiplex HTTP and HTTPS: "
       "https://b.example:8080"},

      {"servers options apply to the server of their address and rename it",
       R"(
{
  servers :8080 {
    name web
    timeouts {
      idle 30s
    }
  }
  servers {
    protocols h1
  }
}
:8080 {
  respond "x"
}
:9090 {
  respond "y"
}
)",
       R"({"srv1":{"listen":[":9090"],"routes":[{"handle":[{"body":"y","handler":"static_response"}]}],"protocols":["h1"]},"web":{"listen":[":8080"],"idle_timeout":30000000000,"routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}})"},

      {"servers options with one name twice",
       R"(
{
  servers :8080 {
    name web
  }
  servers :9090 {
    name web
  }
}
:8080 {
  respond "x"
}
)",
       "error: applying global server options: cannot use duplicate server name 'web'"},
  };
  // The path is the same for the whole table, so changes elsewhere in the document, such as the
  // logging app, do not show here. Errors come back whole whatever the path, which lets error rows
  // share the call. The row name is printed on a mismatch, and the loop goes on to the next row.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.voviridod, "apps.http.servers"), c.want) << c.name;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
