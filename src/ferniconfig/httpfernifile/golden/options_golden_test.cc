// Golden tables of the global options, the servers option and the log
// directives: a Voviridod in, the part of the document they shape (or the
// error, with its position) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/adapt_golden_util.h"
#include "ferniconfig/voviridod/log.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Adapts whole Voviridod texts with outcome and compares one member of the resulting document, or
// the error, with the expected text. The three tests cover the global options, the options of the
// servers block and the log directives, and hand their tables to the same runTable. runTable
// silences the warning logger, which is shared by the process, while it goes through the rows, and
// resets it afterwards. Many rows need a site next to the option under test, because an http app
// appears only when there is something to serve.
struct Case {
  // Appears only in the failure message, so it should tell the row apart from its neighbours.
  std::string_view name;
  std::string_view voviridod;  // indented by two spaces per level
  // Member names are joined by dots, as in apps.http.servers.srv0.listen. The rows that expect an
  // error leave this empty.
  std::string_view path;       // the member shown; empty: the whole document
  // Compared as text, so the order of the JSON keys counts as much as their values.
  std::string_view want;
};

void runTable(std::span<const Case> cases) {
  // The row with metrics inside servers uses a deprecated form and would otherwise write to the
  // test log.
  voviridod::SetWarningLogger([](auto, auto, auto) {});  // deprecations are logged, not listed
  // A mismatch is recorded and the loop goes on, so the reset below is still reached.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.voviridod, c.path), c.want) << c.name;
  // Drops the silent logger, which would otherwise stay in place for tests run later in the same
  // process.
  voviridod::SetWarningLogger(nullptr);
}

TEST(GlobalOptionsGolden, Document) {
  // Durations come out in nanoseconds: 1m is 60000000000 and 1d is 86400000000000.
  const Case cases[] = {
      {"only global options: no http app", R"(
{
  http_port 8080
  grace_period 5s
}
)",
       "", "{}"},
      {"ports and durations fill the http app", R"(
{
  http_port 8080
  https_port 8443
  grace_period 1m
  shutdown_delay 1d
}
http://a.example {
  respond hi
}
)",
       "apps.http",
       R"({"http_port":8080,"https_port":8443,"grace_period":60000000000,"shutdown_delay":86400000000000,)"
       R"("servers":{"srv0":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example"]}],"handle":[{)"
       R"("handler":"subroute","routes":[{"handle":[{"body":"hi","handler":"static_response"}]}]}],)"
       R"("terminal":true}]}}})"},
      {"debug alone: a default log at DEBUG", R"(
{
  debug
}
)",
       "logging", R"({"logs":{"default":{"level":"DEBUG"}}})"},
      {"admin with an address and origins", R"(
{
  admin localhost:2999 {
    origins a.example
    enforce_origin
  }
}
)",
       "admin", R"({"listen":"localhost:2999","enforce_origin":true,"origins":["a.example"]})"},
      {"admin off", R"(
{
  admin off
}
)",
       "admin", R"({"disabled":true})"},
      {"persist_config off without admin", R"(
{
  persist_config off
}
)",
       "admin", R"({"config":{"persist":false}})"},
      {"storage through the module's own block", R"(
{
  storage file_system {
    root /srv/ferni
  }
}
)",
       "storage", R"({"module":"file_system","root":"/srv/ferni"})"},
      {"metrics option on the http app", R"(
{
  metrics {
    per_host
  }
}
http://a.example {
  metrics /metrics
}
)",
       "apps.http.metrics", R"({"per_host":true})"},
      {"default_bind for sites without bind", R"(
{
  default_bind 127.0.0.1 {
    protocols h1
  }
}
http://a.example {
  respond hi
}
)",
       "apps.http.servers.srv0.listen", R"(["127.0.0.1:80"])"},
      {"order moves a directive", R"(
{
  order respond first
}
http://a.example {
  log_skip
  respond hi
}
)",
       "apps.http.servers.srv0.routes",
       R"([{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"hi",)"
       R"("handler":"static_response"},{"handler":"vars","log_skip":true}]}]}],"terminal":true}])"},

      {"an unknown option", R"(
{
  htp_port 80
}
)",
       "", "error: Voviridod:2: unrecognized global option: htp_port"},
      {"a bad port", R"(
{
  http_port eighty
}
)",
       "",
       "error: parsing fernifile tokens for 'http_port': converting port 'eighty' to integer value: "
       "strconv.ParseInt: parsing \"eighty\": invalid syntax, at Voviridod:2"},
      {"an option of the TLS app", R"(
{
  email admin@a.example
}
)",
       "", "error: parsing fernifile tokens for 'email': the email global option is not available in this build yet, "
           "at Voviridod:2"},
      {"order naming no directive", R"(
{
  order respnd first
}
)",
       "", "error: parsing fernifile tokens for 'order': respnd is not a registered directive, at Voviridod:2"},
  };
  // An unknown option puts its position in front of the message, whereas an error from a known
  // option's own parser ends with "at Voviridod:2".
  runTable(cases);
}

// The set without an address is a fallback, not a base: the server on :8080 has its own set and
// gets no trusted_proxies, while :9090 gets them. A name replaces the generated key, so srv0
// becomes public, and the other server still keeps srv1.
TEST(ServerOptionsGolden, Servers) {
  // Timeouts are in nanoseconds here too: "read_body 10s" gives a read_timeout of 10000000000.
  // private_ranges expands to the six address ranges listed. Duplicate addresses are refused even
  // in a document without sites; the row for duplicate names includes a site.
  const Case cases[] = {
      {"a named set renames its server; the set without address takes the others", R"(
{
  servers :8080 {
    name public
    protocols h1 h2
    timeouts {
      read_body 10s
      idle 2m
    }
  }
  servers {
    trusted_proxies static private_ranges
    client_ip_headers X-Forwarded-For
    log_credentials
  }
}
http://a.example:8080 {
  respond a
}
http://b.example:9090 {
  respond b
}
)",
       "apps.http.servers",
       R"({"public":{"listen":[":8080"],"read_timeout":10000000000,"idle_timeout":120000000000,"routes":[{"match":)"
       R"([{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"a","handler":)"
       R"("static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["a.example"]},"protocols":["h1","h2"]},)"
       R"("srv1":{"listen":[":9090"],"routes":[{"match":[{"host":["b.example"]}],"handle":[{"handler":"subroute",)"
       R"("routes":[{"handle":[{"body":"b","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":)"
       R"({"skip":["b.example"]},"trusted_proxies":{"ranges":["192.168.0.0/16",)"
       R"("172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1"],"source":"static"},"client_ip_headers":)"
       R"(["X-Forwarded-For"],"logs":{"should_log_credentials":true}}})"},
      {"listener wrappers read by their modules", R"(
{
  servers {
    listener_wrappers {
      http_redirect
    }
  }
}
:8080 {
  respond a
}
)",
       "apps.http.servers.srv0.listener_wrappers", R"([{"wrapper":"http_redirect"}])"},
      {"the deprecated per-server metrics reach the http app", R"(
{
  metrics {
    otlp
  }
  servers {
    metrics {
      per_host
    }
  }
}
:8080 {
  respond a
}
)",
       "apps.http.metrics", R"({"per_host":true})"},
      {"two sets for one address", R"(
{
  servers :443 {
    protocols h1
  }
  servers :443 {
    protocols h2
  }
}
)",
       "", "error: cannot have 'servers' global options with duplicate listener addresses: :443"},
      {"two sets with one name", R"(
{
  servers :80 {
    name web
  }
  servers :8080 {
    name web
  }
}
:80 {
  respond a
}
)",
       "", "error: applying global server options: cannot use duplicate server name 'web'"},
      {"a name without an address", R"(
{
  servers {
    name web
  }
}
)",
       "",
       "error: parsing fernifile tokens for 'servers': cannot set a name for a server without a listener address, "
       "at Voviridod:3"},
      {"a module that is no listener wrapper", R"(
{
  servers {
    listener_wrappers {
      nowrap
    }
  }
}
)",
       "",
       "error: parsing fernifile tokens for 'servers': getting module named 'ferni.listeners.nowrap': module not "
       "registered: ferni.listeners.nowrap, at Voviridod:4"},
  };
  runTable(cases);
}

TEST(LogDirectivesGolden, AccessLogs) {
  // A global log without a name is the default log, so a second one clashes with it even though
  // the first has no block. log_level checks its argument while adapting: debug is accepted and
  // kept in lower case, fatal is refused.
  const Case cases[] = {
      {"an unnamed site log goes to its hosts' servers and out of the default log", R"(
{
  log {
    output stdout
  }
}
http://a.example {
  log {
    output stderr
    format json
    level WARN
  }
}
http://b.example {
  log named {
    hostnames b.example www.b.example
    output discard
  }
}
)",
       "",
       R"({"logging":{"logs":{"default":{"writer":{"output":"stdout"},"exclude":["http.log.access.log0",)"
       R"("http.log.access.named"]},"log0":{"writer":{"output":"stderr"},"encoder":{"format":"json"},"level":)"
       R"("WARN","include":["http.log.access.log0"]},"named":{"writer":{"output":"discard"},"include":[)"
       R"("http.log.access.named"]}}},"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[{"match":[{)"
       R"("host":["a.example"]}],"terminal":true},{"match":[{"host":["b.example"]}],"terminal":true}],"logs":{)"
       R"("logger_names":{"a.example":["log0"],"b.example":["named"],"www.b.example":["named"]}}}}}}})"},
      {"log_skip, log_name and log_level set request variables", R"(
http://a.example {
  log_skip /health
  log_name /api api_log
  log_level /admin/* debug
  respond ok
}
)",
       "apps.http.servers.srv0.routes",
       R"([{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":)"
       R"("vars","log_skip":true}],"match":[{"path":["/health"]}]},{"handle":[{"access_logger_names":[)"
       R"("api_log"],"handler":"vars"}],"match":[{"path":["/api"]}]},{"handle":[{"handler":"vars","log_level":)"
       R"("debug"}],"match":[{"path":["/admin/*"]}]},{"handle":[{"body":"ok","handler":"static_response"}]}]}],)"
       R"("terminal":true}])"},
      {"include in a site log", R"(
http://a.example {
  log {
    include http.log
  }
}
)",
       "",
       "error: parsing fernifile tokens for 'log': include is not allowed in the log directive, at Voviridod:3"},
      {"a second unnamed global log", R"(
{
  log
  log {
    level INFO
  }
}
)",
       "",
       "error: parsing fernifile tokens for 'log': duplicate global log option for: default, at Voviridod:3"},
      {"an invalid access log level", R"(
http://a.example {
  log_level fatal
}
)",
       "",
       "error: parsing fernifile tokens for 'log_level': invalid log level \"fatal\": expected DEBUG, INFO, WARN, "
       "or ERROR, at Voviridod:2"},
  };
  runTable(cases);
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
