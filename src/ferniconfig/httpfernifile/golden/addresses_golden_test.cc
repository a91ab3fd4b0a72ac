// Golden table of site addresses and listener grouping: a Voviridod in, the
// servers it makes (their listeners, and the address matchers of their
// routes in order) or the error out.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/adapt_golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Each server of the document with only its listeners and, under "sites",
// the "match" of each of its routes (null for a route without matchers).
std::string listeners(std::string_view indented, AdapterOptions options = {}) {
  // The tables indent by two spaces and begin with a line break; withTabs drops the leading breaks
  // and turns each pair of spaces into a tab before the text is adapted.
  Adapted a = adaptText(withTabs(indented), std::move(options));
  // An adapter error is the whole result, without the warnings, so an error row compares the
  // message alone.
  if (!a.error.empty()) return "error: " + a.error;
  lib::Result<lib::json::Value> doc = lib::json::Parse(a.json);
  // The "!" marks a failure to read or write JSON in this helper, apart from the "error: " of a
  // refused Voviridod.
  if (!doc) return "!" + doc.error().message();
  const std::string_view path[] = {"apps", "http", "servers"};
  // Points into doc, which therefore has to stay alive until the loop is done.
  const lib::json::Value* servers = lib::json::FindPath(*doc, path);
  if (!servers) return "<no servers>";
  lib::json::Value out = lib::json::Value::MakeObject();
  // Servers are copied in the document's order and the result is compared as text, so a row checks
  // their numbering and order as well as their content.
  for (const lib::json::Value::Member& srv : servers->object()) {
    lib::json::Value s = lib::json::Value::MakeObject();
    // A member that the server lacks is left out and not written as null, so a row without
    // listen_protocols in its expected text also proves that none was set.
    for (std::string_view member : {"listen", "listen_protocols"})
      if (const lib::json::Value* v = srv.value.find(member)) s.set(member, *v);
    // Stays an empty array when the server has no routes, so "sites" is present either way.
    lib::json::Value sites = lib::json::Value::MakeArray();
    if (const lib::json::Value* routes = srv.value.find("routes")) {
      for (const lib::json::Value& r : routes->array()) {
        const lib::json::Value* match = r.find("match");
        // One entry per route, kept in route order, since that order is what the rows on specific
        // and catch-all hosts check. A catch-all site at the end shows as a final null.
        sites.push(match ? *match : lib::json::Value(nullptr));
      }
    }
    s.set("sites", std::move(sites));
    out.set(srv.name, std::move(s));
  }
  lib::Result<std::string> text = lib::json::Encode(out);
  std::string result = text ? *text : "!" + text.error().message();
  // No expected text in the table holds a warning, so a Voviridod that starts to cause one fails
  // its row.
  for (const std::string& w : a.warnings) result += "\nwarning: " + w;
  return result;
}

struct Case {
  // States the rule that the row checks, and is printed when the row fails.
  std::string_view name;
  std::string_view voviridod;
  // Either the compact JSON that listeners builds, with "sites" as the last member of each server,
  // or "error: " and the adapter's message.
  std::string_view want;
};

TEST(SiteAddressesGolden, ListenersAndGrouping) {
  const Case cases[] = {
      {"a host listens on the HTTPS port, http:// on the HTTP port",
       R"(
a.test {
  respond "a"
}
http://b.test {
  respond "b"
}
)",
       R"({"srv0":{"listen":[":443"],"sites":[[{"host":["a.test"]}]]},"srv1":{"listen":[":80"],"sites":[[{"host":["b.test"]}]]}})"},

      {"one block split by port; pairings in byte order of their listeners",
       R"(
a.test, b.test:8080, https://c.test:8443/api {
  respond "x"
}
)",
       R"({"srv0":{"listen":[":443"],"sites":[[{"host":["a.test"]}]]},"srv1":{"listen":[":8080"],"sites":[[{"host":["b.test"]}]]},"srv2":{"listen":[":8443"],"sites":[[{"host":["c.test"],"path":["/api"]}]]}})"},

      {"blocks on the same listener share one server, in site order",
       R"(
a.test {
  respond "a"
}
b.test {
  respond "b"
}
)",
       R"({"srv0":{"listen":[":443"],"sites":[[{"host":["a.test"]}],[{"host":["b.test"]}]]}})"},

      {"bare port, wildcard, IPv6 and placeholder hosts",
       R"(
:8080 {
  respond "any"
}
http://*.a.test:8080, http://[::1]:8080 {
  respond "wild"
}
{$NO_SUCH_VAR_HP:x}.B.test:8080 {
  respond "named"
}
)",
       R"({"srv0":{"listen":[":8080"],"sites":[[{"host":["x.b.test"]}],[{"host":["*.a.test","::1"]}],null]}})"},

      {"specific hosts first (placeholders count less), equal ones as written, the catch-all last",
       R"(
http://:9000 {
  respond "all"
}
http://{labels.1}.c.test:9000 {
  respond "placeholder"
}
http://b.test:9000 {
  respond "b"
}
http://a.test:9000 {
  respond "a"
}
)",
       R"({"srv0":{"listen":[":9000"],"sites":[[{"host":["{labels.1}.c.test"]}],[{"host":["b.test"]}],[{"host":["a.test"]}],null]}})"},

      {"http_port and https_port move the default listeners",
       R"(
{
  http_port 8080
  https_port 8443
}
http://a.test {
  respond "a"
}
b.test {
  respond "b"
}
)",
       R"({"srv0":{"listen":[":8080"],"sites":[[{"host":["a.test"]}]]},"srv1":{"listen":[":8443"],"sites":[[{"host":["b.test"]}]]}})"},

      {"bind hosts with identical blocks merge into one pairing",
       R"(
a.test:8080 {
  bind 10.0.0.2 10.0.0.1
  respond "a"
}
)",
       R"({"srv0":{"listen":["10.0.0.1:8080","10.0.0.2:8080"],"sites":[[{"host":["a.test"]}]]}})"},

      {"bind protocols go to listen_protocols; two binds of one host add up",
       R"(
a.test:8080 {
  bind 127.0.0.1 {
    protocols h1
  }
  bind 127.0.0.1:9999 {
    protocols h3
  }
  respond "a"
}
)",
       R"({"srv0":{"listen":["127.0.0.1:8080"],"listen_protocols":[["h1","h3"]],"sites":[[{"host":["a.test"]}]]}})"},

      {"the same address with and without protocols makes two servers",
       R"(
a.test:8080 {
  bind 127.0.0.1 {
    protocols h2
  }
  respond "a"
}
b.test:8080 {
  bind 127.0.0.1
  respond "b"
}
)",
       R"({"srv0":{"listen":["127.0.0.1:8080"],"sites":[[{"host":["b.test"]}]]},"srv1":{"listen":["127.0.0.1:8080"],"listen_protocols":[["h2"]],"sites":[[{"host":["a.test"]}]]}})"},

      {"default_bind applies to blocks without a bind of their own; unix sockets keep no port",
       R"(
{
  default_bind 127.0.0.2 {
    protocols h1 h2
  }
}
a.test:8080 {
  respond "a"
}
b.test:8080 {
  bind unix//run/web.sock
  respond "b"
}
)",
       R"({"srv0":{"listen":["127.0.0.2:8080"],"listen_protocols":[["h1","h2"]],"sites":[[{"host":["a.test"]}]]},"srv1":{"listen":["unix//run/web.sock"],"sites":[[{"host":["b.test"]}]]}})"},

      {"a site with several listeners: one pairing per set of listeners",
       R"(
a.test:8080, a.test:8081 {
  respond "a"
}
b.test:8081 {
  respond "b"
}
)",
       R"({"srv0":{"listen":[":8080"],"sites":[[{"host":["a.test"]}]]},"srv1":{"listen":[":8081"],"sites":[[{"host":["a.test"]}],[{"host":["b.test"]}]]}})"},

      {"the only catch-all block of its listener adds its routes inline",
       R"(
:8080 {
  respond "x"
}
)",
       R"({"srv0":{"listen":[":8080"],"sites":[null]}})"},

      {"scheme and port must agree",
       R"(
http://a.test:443 {
  respond "x"
}
)",
       "error: server block 0, key 0 (http://a.test:443): determining listener address: [http://a.test:443] scheme "
       "and port violate convention"},
      {"https on the HTTP port",
       R"(
{
  http_port 8080
}
https://a.test:8080 {
  respond "x"
}
)",
       "error: server block 0, key 0 (https://a.test:8080): determining listener address: [https://a.test:8080] "
       "scheme and port violate convention"},
      {"ws",
       R"(
a.test, ws://b.test {
  respond "x"
}
)",
       "error: server block 0, key 1 (ws://b.test): determining listener address: the scheme ws:// is only supported "
       "in browsers; use http:// instead"},
      {"wss", "wss://b.test {\n  respond \"x\"\n}",
       "error: server block 0, key 0 (wss://b.test): determining listener address: the scheme wss:// is only "
       "supported in browsers; use https:// instead"},
      {"other schemes", "ftp://b.test {\n  respond \"x\"\n}",
       "error: server block 0, key 0 (ftp://b.test): determining listener address: unsupported URL scheme ftp://"},
      {"port out of range", "a.test {\n  respond \"x\"\n}\nb.test:99999 {\n  respond \"x\"\n}",
       "error: parsing key: port 99999 is out of range"},
      {"port ranges are no site addresses", ":8080-8090 {\n  respond \"x\"\n}",
       "error: parsing key: invalid port '8080-8090': strconv.ParseInt: parsing \"8080-8090\": invalid syntax"},
      {"bad bind address", "a.test {\n  bind [::1\n  respond \"x\"\n}",
       "error: server block 0, key 0 (a.test): determining listener address: splitting listener address: address "
       "[::1: missing ']' in address"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row.
  for (const Case& c : cases) EXPECT_EQ(listeners(c.voviridod), c.want) << c.name;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
