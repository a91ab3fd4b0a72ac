// The servers built from blocks whose piles hold what no directive of this
// build produces yet (TLS connection policies, wrappers) or what is hard to
// reach from a Voviridod (error routes with matchers).
#include "ferniconfig/httpfernifile/servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/subroutes.h"
#include "lib/base/strings.h"
#include "modules/fernitls/connpolicy.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using fernitls::ConnectionPolicy;

// The site is given as ready values, so no directive parsing stands between a case and the server
// builder. The keys are site addresses as they would be written, and every key of one site shares
// that site's values.
struct Site {
  std::vector<std::string> keys;
  std::vector<ConfigValue> values;
};

// The servers of the sites (each on the listeners its keys give), as JSON,
// or the error.
std::string serversOf(const std::vector<Site>& sites, const Options& options = {}) {
  std::vector<serverBlock> blocks;
  for (const Site& site : sites) {
    serverBlock sb;
    for (const std::string& k : site.keys) sb.block.keys.push_back(voviridod::Token{.file = "F", .line = 1, .text = k});
    // Each value is filed under its own Class, which is how the server code finds it, so a
    // misspelt class would leave a value unread. Values of one class keep the order in which the
    // case lists them, and the conflicting-ALPN and error-route expectations depend on that.
    for (const ConfigValue& v : site.values) (*sb.pile)[v.Class].push_back(v);
    blocks.push_back(std::move(sb));
  }
  // The keys must first be mapped to listeners and then consolidated into pairings, because the
  // server builder takes pairings only. A failure while mapping gets the same "error: " prefix as
  // one while building, so a case can expect either as a plain string.
  Result<ListenerMap> listeners = mapAddressToProtocolToServerBlocks(blocks, options);
  if (!listeners.ok()) return "error: " + listeners.error().message();
  std::vector<sbAddrAssociation> pairings = consolidateAddrMappings(*listeners);
  std::vector<Warning> warnings;
  // The counter and the warnings live for one call, so group names or warnings of one case cannot
  // show up in the next.
  Counter counter;
  Result<ServerMap> servers = serversFromPairings(pairings, options, &warnings, counter);
  if (!servers.ok()) return "error: " + servers.error().message();
  Result<std::string> json = lib::json::Marshal(*servers);
  // The "!" keeps a failure to write the JSON apart from an "error: " result, which a case may
  // expect.
  std::string out = json ? *json : "!" + json.error().message();
  // Warnings are part of the compared string, one per line after the JSON, so an unexpected
  // warning fails a case even if the servers are right.
  for (const Warning& w : warnings) out += "\nwarning: " + w.String();
  return out;
}

// The value holds a shared pointer, so copies of the ConfigValue, such as the one put in the pile,
// refer to the same policy. Call this once per site to give each its own.
ConfigValue policyValue(std::function<void(ConnectionPolicy&)> fill) {
  auto p = std::make_shared<ConnectionPolicy>();
  fill(*p);
  return ConfigValue{"tls.connection_policy", p, "tls"};
}

// The match text is raw JSON for the path matcher, such as ["/a"]; an empty one leaves the route
// without a matcher set instead of adding an empty set. The body is pasted into the JSON
// unescaped, so it must not hold quotes or backslashes.
ConfigValue errorRoute(std::string_view match, std::string_view body) {
  fernihttp::Route r;
  if (!match.empty()) r.match.push_back({{"path", lib::json::RawJSON(std::string(match))}});
  r.handle.push_back(lib::json::RawJSON(lib::Sprintf(R"({"body":"%s","handler":"static_response"})", body)));
  Subroute sr;
  sr.routes.push_back(std::move(r));
  return ConfigValue{"error_route", sr, "handle_errors"};
}

TEST(ServersFromPairings, ConnectionPoliciesOfTLSSettings) {
  struct Case {
    std::string name;
    std::vector<Site> sites;
    Options options;
    std::string want;
  };
  auto client_auth = [](ConnectionPolicy& p) {
    // The field is empty in a new policy and has to be created before the mode can be set through
    // it.
    p.client_authentication.emplace();
    p.client_authentication->mode = "require";
  };
  // The wanted text is compared exactly, so the order of routes, names and policies counts. In the
  // first case the keys b.example, a.example keep their order in the host matcher but are sorted
  // in the SNI list, which also gains an empty name because a.example is the default SNI. A policy
  // bound to names is followed by one without a matcher for the remaining names; the :8443 policy
  // has no names itself, so nothing follows it.
  const Case cases[] = {
      {"client authentication on a site that serves the default SNI",
       {{{"b.example", "a.example"}, {policyValue(client_auth)}}},
       {{"default_sni", std::string("a.example")}},
       R"({"srv0":{"listen":[":443"],"routes":[{"match":[{"host":["b.example","a.example"]}],"terminal":true}],)"
       R"("tls_connection_policies":[{"match":{"sni":["","a.example","b.example"]},"client_authentication":{"mode":"require"},"default_sni":"a.example"},{"default_sni":"a.example"}]}})"},

      {"names a wildcard client-auth policy covers are carved out in front of it",
       {{{"*.example.com"}, {policyValue(client_auth)}}, {{"public.example.com"}, {}}},
       {},
       R"({"srv0":{"listen":[":443"],"routes":[{"match":[{"host":["public.example.com"]}],"terminal":true},{"match":[{"host":["*.example.com"]}],"terminal":true}],)"
       R"("tls_connection_policies":[{"match":{"sni":["public.example.com"]}},{"match":{"sni":["*.example.com"]},"client_authentication":{"mode":"require"}},{}]}})"},

      {"a policy without settings only counts for forced names",
       {{{"a.example"}, {policyValue([](ConnectionPolicy&) {}), ConfigValue{"tls.force_automate", true, "tls"}}},
        {{"b.example"}, {policyValue([](ConnectionPolicy&) {})}}},
       {},
       R"({"srv0":{"listen":[":443"],"routes":[{"match":[{"host":["a.example"]}],"terminal":true},{"match":[{"host":["b.example"]}],"terminal":true}],)"
       R"("tls_connection_policies":[{"match":{"sni":["a.example"]}},{}]}})"},

      {"a catch-all site's policy takes the default and fallback SNI and ends the list",
       {{{":8443"}, {policyValue([](ConnectionPolicy& p) { p.alpn = std::vector<std::string>{"h2"}; })}}},
       {{"default_sni", std::string("d.example")}, {"fallback_sni", std::string("f.example")}},
       R"({"srv0":{"listen":[":8443"],"tls_connection_policies":[{"alpn":["h2"],"default_sni":"d.example","fallback_sni":"f.example"}]}})"},

      {"a policy on a plain HTTP server",
       {{{"http://a.example:8080"}, {policyValue([](ConnectionPolicy& p) { p.protocol_min = "tls1.3"; })}}},
       {},
       "error: server listening on [:8080] is HTTP, but attempts to configure TLS connection policies"},

      {"two policies of one site that cannot be merged",
       {{{"a.example"},
         {policyValue([](ConnectionPolicy& p) { p.alpn = std::vector<std::string>{"h2"}; }),
          policyValue([](ConnectionPolicy& p) { p.alpn = std::vector<std::string>{"http/1.1"}; })}}},
       {},
       "error: consolidating TLS connection policies for server 0: two policies with same match criteria have "
       "conflicting ALPN: [h2] vs. [http/1.1]"},

      {"default_sni of another type warns",
       {{{"a.example"}, {}}},
       {{"default_sni", 5}},
       R"({"srv0":{"listen":[":443"],"routes":[{"match":[{"host":["a.example"]}],"terminal":true}]}})"
       "\nwarning: :0: not a string type"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(serversOf(c.sites, c.options), c.want) << c.name;
}

// The values go in as "any", "a", "more" and come out as "a", "any", "more": the route with a
// matcher moves to the front, while the two without keep their relative order and stay separate
// routes.
TEST(ServersFromPairings, ErrorRoutesWithMatchersFirst) {
  EXPECT_EQ(serversOf({{{":8080"}, {errorRoute("", "any"), errorRoute(R"(["/a"])", "a"), errorRoute("", "more")}}}),
            R"({"srv0":{"listen":[":8080"],"errors":{"routes":[)"
            R"({"match":[{"path":["/a"]}],"handle":[{"body":"a","handler":"static_response"}]},)"
            R"({"handle":[{"body":"any","handler":"static_response"}]},)"
            R"({"handle":[{"body":"more","handler":"static_response"}]}]}}})");
}

// A value is stored without regard to its type, so a wrong one is noticed only when the server is
// built. The class decides which message comes back.
TEST(ServersFromPairings, WrapperValuesMustBeWrappers) {
  EXPECT_EQ(serversOf({{{":8080"}, {ConfigValue{"listener_wrapper", std::string("nope"), "x"}}}}),
            "error: config for a listener wrapper did not provide a value that implements ferni.ListenerWrapper");
  EXPECT_EQ(serversOf({{{":8080"}, {ConfigValue{"packet_conn_wrapper", 1, "x"}}}}),
            "error: config for a packet conn wrapper did not provide a value that implements ferni.PacketConnWrapper");
}

TEST(MatchWildcard, LabelsFromTheLeft) {
  EXPECT_TRUE(matchWildcard("a.example.com", "*.example.com"));
  EXPECT_TRUE(matchWildcard("A.Example.com:443", "*.example.com"));
  // Each "*" stands for exactly one label: a.b needs two of them, and example.com has no label
  // left for "*" to take.
  EXPECT_TRUE(matchWildcard("a.b.example.com", "*.*.example.com"));
  EXPECT_FALSE(matchWildcard("a.b.example.com", "*.example.com"));
  EXPECT_FALSE(matchWildcard("example.com", "*.example.com"));
  EXPECT_TRUE(matchWildcard("example.com", "EXAMPLE.com"));
  EXPECT_FALSE(matchWildcard("a.example.com", "b.example.com"));
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
