// Golden table of the server type setup: a whole Voviridod in, the
// configuration document with its warnings (or the error) out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/adapt_golden_util.h"
#include "lib/time/duration.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Runs whole Voviridod texts through the adapter and compares the text that comes back, character
// by character, with a golden string. A table of rows goes to runTable, which hands a row's input,
// member path and the table's shared caller options to outcome and checks the result against the
// row's want. A failed adaptation comes back as text starting with "error: ", so good and bad
// input share one table. Rows keep no state between them and may be reordered. The tables follow
// the setup by topic: blocks, named routes, global options, caller options and certificate needs.
struct Case {
  // Serves as the failure message, since the inputs are long. The fields are views of string
  // literals, which live as long as the program; a row built from a temporary std::string would
  // dangle.
  std::string_view name;
  std::string_view voviridod;
  // The comparison is textual, so key order counts: a site's own route prints "match" before
  // "handle", while routes nested inside a handler print their keys sorted, "handle" before
  // "match". A warning follows the JSON on a new line, as "[\":8080\"]\nwarning: ...".
  std::string_view want;  // the document (or the member at path) or the error, then warnings
  std::string_view path = "";
};

// A mismatch is recorded without stopping the loop, so one run reports every differing row of the
// table. The same options apply to all rows, so a row that needs others needs its own table.
void runTable(std::span<const Case> cases, const AdapterOptions& options = {}) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.voviridod, c.path, options), c.want) << c.name;
}

TEST(SetupGolden, Blocks) {
  const Case cases[] = {
      {"a site", "http://a.example {\n  respond \"hi\"\n}",
       R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":[{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"hi","handler":"static_response"}]}]}],"terminal":true}]}}}}})"},
      {"only a global options block: no http app",
       "{\n  admin localhost:2999\n  persist_config off\n}", R"({"admin":{"listen":"localhost:2999","config":{"persist":false}}})"},
      {"nothing at all", "", "{}"},
      {"two blocks without keys",
       "{\n  debug\n}\n\n{\n  debug\n}",
       "error: server block without any key is global configuration, and if used, it must be first"},
      {"a directive as a site address", "a.example, respond {\n  respond \"x\"\n}",
       "error: Voviridod:1: parsed 'respond' as a site address, but it is a known directive; directives must appear "
       "in a site block"},
      {"a named route named like a directive", "&(respond) {\n  respond \"x\"\n}",
       "error: Voviridod:1: parsed 'respond' as a site address, but it is a known directive; directives must appear "
       "in a site block"},
      {"an unknown directive of a site without braces", "a.example\nrespnd hello",
       "error: Voviridod:2: unrecognized directive: respnd\nDid you mean to define a second site? If so, you must use "
       "curly braces around each site to separate their configurations."},
      {"an unknown directive of a site with braces", "a.example {\n  respnd hello\n}",
       "error: Voviridod:2: unrecognized directive: respnd"},
      {"a failing directive", "a.example {\n  redir /x y 200\n}",
       "error: parsing fernifile tokens for 'redir': Redir code not in the 3xx range or 401: '200', at Voviridod:2"},
      {"unformatted input warns",
       "http://a.example:8080 {\n    respond \"x\"\n}",
       "[\":8080\"]\nwarning: Voviridod:2: Voviridod input is not formatted; run 'ferni fmt --overwrite' to fix "
       "inconsistencies",
       "apps.http.servers.srv0.listen"},
      {"snippets, imports of snippets with arguments, shorthand placeholders",
       R"(
(hdr) {
  vars site {args[0]}
}
:8080 {
  import hdr one
  respond "{host} {path} {header.X-Y}"
}
)",
       R"([{"handle":[{"handler":"vars","site":"one"},{"body":"{http.request.host} {http.request.uri.path} {http.request.header.X-Y}","handler":"static_response"}]}])",
       "apps.http.servers.srv0.routes"},
  };
  runTable(cases);
}

TEST(SetupGolden, NamedRoutes) {
  // In the first row "one" stays a bare handler, "matched" needs a subroute to carry its path
  // matcher, and "two" needs one to hold two handlers. Two of the invocations sit inside handle,
  // so nested ones must be found as well. In the third row the site and the named route both show
  // group2; a count carried over from the site would give the named route another number. There
  // invoke is written last yet runs first, by directive order. Duplicate names fail even though
  // nothing invokes them.
  const Case cases[] = {
      {"one handler without matcher is the route's handler; otherwise a subroute",
       R"(
&(one) {
  respond "one"
}
&(matched) {
  respond /x "x"
}
&(two) {
  vars a 1
  respond "two"
}
:8080 {
  invoke one
  handle {
    invoke matched
    invoke two
  }
}
)",
       R"({"matched":{"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"x","handler":"static_response"}],"match":[{"path":["/x"]}]}]}]},"one":{"handle":[{"body":"one","handler":"static_response"}]},"two":{"handle":[{"handler":"subroute","routes":[{"handle":[{"a":1,"handler":"vars"},{"body":"two","handler":"static_response"}]}]}]}})",
       "apps.http.servers.srv0.named_routes"},
      {"an invocation in one site does not reach the next",
       R"(
&(r) {
  respond "r"
}
:8080 {
  handle /x {
    invoke r
  }
}
:8081 {
  respond "plain"
}
)",
       R"(<none>)", "apps.http.servers.srv1.named_routes"},
      {"group names in named routes start again",
       R"(
&(r) {
  handle /a {
    respond "a"
  }
  handle /b {
    respond "b"
  }
}
:8080 {
  handle /c {
    respond "c"
  }
  handle /d {
    respond "d"
  }
  invoke r
}
)",
       R"({"srv0":{"listen":[":8080"],"routes":[{"handle":[{"handler":"invoke","name":"r"}]},{"group":"group2","match":[{"path":["/c"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"c","handler":"static_response"}]}]}]},{"group":"group2","match":[{"path":["/d"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"d","handler":"static_response"}]}]}]}],"named_routes":{"r":{"handle":[{"handler":"subroute","routes":[{"group":"group2","handle":[{"handler":"subroute","routes":[{"handle":[{"body":"a","handler":"static_response"}]}]}],"match":[{"path":["/a"]}]},{"group":"group2","handle":[{"handler":"subroute","routes":[{"handle":[{"body":"b","handler":"static_response"}]}]}],"match":[{"path":["/b"]}]}]}]}}}})",
       "apps.http.servers"},
      {"two named routes with one name",
       "&(r) {\n  respond \"1\"\n}\n\n&(r) {\n  respond \"2\"\n}", "error: cannot have duplicate named_routes: r"},
  };
  runTable(cases);
}

TEST(SetupGolden, GlobalOptions) {
  const Case cases[] = {
      {"ports and durations go to the http app",
       R"(
{
  http_port 8080
  https_port 8443
  grace_period 5s
  shutdown_delay 1m
}
http://a.example {
  respond "x"
}
)",
       R"({"http_port":8080,"https_port":8443,"grace_period":5000000000,"shutdown_delay":60000000000,"servers":{"srv0":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}],"terminal":true}]}}})",
       "apps.http"},
      {"an unknown global option", "{\n  http_prot 80\n}", "error: Voviridod:2: unrecognized global option: http_prot"},
      {"a failing global option", "{\n  http_port abc\n}",
       "error: parsing fernifile tokens for 'http_port': converting port 'abc' to integer value: strconv.ParseInt: "
       "parsing \"abc\": invalid syntax, at Voviridod:2"},
      {"an option of the tls app", "{\n  email a@example.com\n}",
       "error: parsing fernifile tokens for 'email': the email global option is not available in this build yet, "
       "at Voviridod:2"},
      {"debug alone", "{\n  debug\n}", R"({"logging":{"logs":{"default":{"level":"DEBUG"}}}})"},
      {"debug with a default log without level",
       "{\n  debug\n  log {\n    output stdout\n  }\n}",
       R"({"logging":{"logs":{"default":{"writer":{"output":"stdout"},"level":"DEBUG"}}}})"},
      {"two log options add up; site logs are excluded from the default log",
       R"(
{
  log {
    level WARN
  }
  log extra {
    output discard
    include admin
  }
}
http://a.example:8080 {
  log {
    output stdout
  }
}
http://b.example:8080 {
  log {
    output stderr
  }
}
)",
       R"({"default":{"level":"WARN","exclude":["admin","http.log.access.log0","http.log.access.log1"]},"extra":{"writer":{"output":"discard"},"include":["admin"]},"log0":{"writer":{"output":"stdout"},"include":["http.log.access.log0"]},"log1":{"writer":{"output":"stderr"},"include":["http.log.access.log1"]}})",
       "logging.logs"},
      {"a site log alone creates the default log to exclude it",
       "http://a.example:8080 {\n  log {\n    output stdout\n  }\n}",
       R"({"default":{"exclude":["http.log.access.log0"]},"log0":{"writer":{"output":"stdout"},"include":["http.log.access.log0"]}})",
       "logging.logs"},
      {"a servers option's metrics move to the http app, keeping only per_host",
       R"(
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
  respond "x"
}
)",
       R"({"servers":{"srv0":{"listen":[":8080"],"routes":[{"handle":[{"body":"x","handler":"static_response"}]}]}},"metrics":{"per_host":true}})",
       "apps.http"},
      {"the global metrics option alone",
       "{\n  metrics {\n    per_host\n  }\n}\n\n:8080 {\n  respond \"x\"\n}", R"({"per_host":true})",
       "apps.http.metrics"},
      {"servers options: the longest address first, one set per address",
       "{\n  servers :443 {\n    protocols h1\n  }\n  servers :443 {\n    protocols h2\n  }\n}",
       "error: cannot have 'servers' global options with duplicate listener addresses: :443"},
      {"storage and an option that gives an app",
       R"(
{
  storage file_system /var/lib/x
  events
}
)",
       R"({"storage":{"module":"file_system","root":"/var/lib/x"},"apps":{"events":{}}})"},
  };
  runTable(cases);
}

// Feeds options from the calling program rather than from a global options block. The values keep
// the type they are written with: "8080" is a string and 5 a plain int, so neither suits its
// option.
TEST(SetupGolden, AdapterOptions) {
  // The caller's order option changes nothing; ports of the wrong type warn.
  AdapterOptions options{{"order", std::vector<std::string>{"respond", "vars"}},
                         {"http_port", std::string("8080")},
                         {"grace_period", 5}};
  // vars still comes before respond, although the caller's list puts respond first. The two
  // mistyped values are left out of the http app and leave one warning apiece, in the order
  // http_port, grace_period, with the position :0 because no input line holds them.
  const Case cases[] = {
      {"order and ports from the caller",
       "http://a.example:9000 {\n  respond \"x\"\n  vars a 1\n}",
       R"({"servers":{"srv0":{"listen":[":9000"],"routes":[{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"a":1,"handler":"vars"},{"body":"x","handler":"static_response"}]}]}],"terminal":true}],"automatic_https":{"skip":["a.example"]}}}})"
       "\nwarning: :0: not an integer type\nwarning: :0: not a duration type",
       "apps.http"},
  };
  runTable(cases, options);
}

TEST(SetupGolden, WhatNeedsTheTLSApp) {
  const Case cases[] = {
      {"an https site without TLS settings builds its server",
       "https://a.example {\n  respond \"x\"\n}", R"([":443"])", "apps.http.servers.srv0.listen"},
      {"a key without host beside one with a host",
       ":8443, a.example:8443 {\n  respond \"x\"\n}",
       "error: site :8443: managing a certificate for a.example beside an address without host needs certificate "
       "automation; the tls app assembly is not available in this build yet (use http:// addresses, or the global "
       "option auto_https disable_certs)"},
      {"the same without certificates",
       "{\n  auto_https disable_certs\n}\n\n:8443, a.example:8443 {\n  respond \"x\"\n}", R"([":8443"])",
       "apps.http.servers.srv0.listen"},
      {"internal and public names in one site",
       "localhost, a.example {\n  respond \"x\"\n}",
       "error: site localhost: a certificate for the internal name localhost beside public names needs certificate "
       "automation; the tls app assembly is not available in this build yet"},
      {"only internal names", "localhost:8443, 127.0.0.1:8443 {\n  respond \"x\"\n}", R"([":8443"])",
       "apps.http.servers.srv0.listen"},
      {"a name that cannot be a certificate subject", ".a.example {\n  respond \"x\"\n}",
       "error: subject does not qualify for certificate: '.a.example'"},
      {"the tls directive", "a.example {\n  tls internal\n}",
       "error: parsing fernifile tokens for 'tls': the tls directive is not available in this build yet, at "
       "Voviridod:2"},
  };
  runTable(cases);
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
