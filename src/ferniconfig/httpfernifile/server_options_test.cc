/*
 * Checks parsing and applying of `servers` options by comparing JSON and error texts. Small test
 * modules are registered under the three namespaces that the option can name, some with the right
 * interface and some without it. parseSets runs a block of text through the real parser and orders
 * the sets as applyServerOptions needs them. The Parse test applies one set to one blank server to
 * show what it sets, while the Apply test uses three servers to show which set each takes and what
 * it is then called. Both tests that can log a deprecation warning install their own logger and
 * remove it afterwards.
 */
#include "ferniconfig/httpfernifile/server_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ferni/listener_wrapper.h"
#include "ferniconfig/voviridod/log.h"
#include "ferniconfig/voviridod/parser.h"
#include "lib/json/encode.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using ::testing::ElementsAre;

// Modules the servers option may name: each reads its arguments as "args".
template <class Base>
class Named : public Module, public Base, public voviridod::Unmarshaler {
 public:
  std::vector<std::string> args;
  // The first Next steps onto the module's own name, and the rest of the line becomes args. A
  // block after the arguments is not read, so the cases with `ignored` or `x` inside one expect no
  // trace of it in the JSON.
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override {
    d.Next();
    args = d.RemainingArgs();
    return {};
  }
};

// Stands for a valid listener wrapper. It hands the listener back unchanged, as the tests look
// only at how the module is encoded.
class TestWrapper final : public Named<ListenerWrapper> {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestWrapper>("ferni.listeners.testwrap"); }
  std::shared_ptr<lib::net::Listener> WrapListener(std::shared_ptr<lib::net::Listener> l) override { return l; }
};
// Because of omitempty, a module without arguments is written with its inline key alone, as in
// {"wrapper":"testpc"}.
FERNI_JSON_FIELDS(TestWrapper, (args, "args", omitempty));
FERNI_REGISTER_MODULE(TestWrapper);

// The counterpart in the packet conn namespace, which takes readWrappers through its second
// branch.
class TestPacketWrapper final : public Named<PacketConnWrapper> {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestPacketWrapper>("ferni.packetconns.testpc"); }
  std::shared_ptr<lib::net::PacketConn> WrapPacketConn(std::shared_ptr<lib::net::PacketConn> pc) override {
    return pc;
  }
};
FERNI_JSON_FIELDS(TestPacketWrapper, (args, "args", omitempty));
FERNI_REGISTER_MODULE(TestPacketWrapper);

// Stands for a valid IP range source. The null result is enough here because the tests examine the
// module's JSON and not its ranges.
class TestRanges final : public Named<fernihttp::IPRangeSource> {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestRanges>("http.ip_sources.testranges"); }
  fernihttp::IPRanges GetIPRanges(lib::http::Request&) override { return nullptr; }
};
FERNI_JSON_FIELDS(TestRanges, (args, "args", omitempty));
FERNI_REGISTER_MODULE(TestRanges);

// Used as the base of Misfit, so that it can be created and unmarshaled like the other modules but
// has none of the three interfaces. The cast in readModule then fails.
struct Nothing {};
template <int N>
class Misfit final : public Named<Nothing> {
 public:
  ModuleInfo FerniModule() const override {
    // N selects the namespace, so it must be 0, 1 or 2. Each ID gets a distinct type, which lets
    // the expected errors name the exact one: Misfit<2> is `http.ip_sources.misfit`.
    static constexpr const char* kIDs[] = {"ferni.listeners.misfit", "ferni.packetconns.misfit",
                                           "http.ip_sources.misfit"};
    return MakeModuleInfo<Misfit>(kIDs[N]);
  }
};
FERNI_JSON_FIELDS(Misfit<0>);
FERNI_JSON_FIELDS(Misfit<1>);
FERNI_JSON_FIELDS(Misfit<2>);
FERNI_REGISTER_MODULE(Misfit<0>);
FERNI_REGISTER_MODULE(Misfit<1>);
FERNI_REGISTER_MODULE(Misfit<2>);

// The servers options of a global options block (lines begin on line 2), in
// the order the setup keeps them: longest listener address first.
Result<std::vector<serverOptions>> parseSets(std::string_view block) {
  voviridod::ParseResult parsed = voviridod::Parse("Testfile", "{\n" + std::string(block) + "\n}\n");
  if (parsed.error) return parsed.error;
  std::vector<serverOptions> sets;
  // Each segment of the block is one option with its own tokens, so each gets a new dispenser that
  // starts before the option's name. The first failure ends the whole parse.
  for (const voviridod::Segment& seg : parsed.blocks.at(0).segments) {
    voviridod::Dispenser d(seg.tokens);
    Result<serverOptions> so = unmarshalVoviridodServerOptions(d);
    if (!so) return so.error();
    sets.push_back(std::move(*so));
  }
  // Longest address first puts the set without an address last, where it only catches servers that
  // no other set matched. The sort is stable, so addresses of equal length stay in written order.
  std::stable_sort(sets.begin(), sets.end(), [](const serverOptions& a, const serverOptions& b) {
    return a.ListenerAddress.size() > b.ListenerAddress.size();
  });
  return sets;
}

// Fields that are unset or at their defaults do not show up in the JSON, so {} stands for a server
// that was given nothing.
std::string serverJSON(const std::shared_ptr<fernihttp::Server>& srv) { return *lib::json::Marshal(srv); }

// One servers option: its address and name, and what it gives a server.
TEST(ServerOptions, Parse) {
  struct Case {
    std::string_view block;
    std::string want;  // "[address] name server-JSON", or the error
  };
  // Blocks that parse come first, then those that fail. An empty address and an empty name leave
  // two blanks in a row, as in "[]  {}". Durations appear in nanoseconds, so 10s is 10000000000,
  // and sizes in bytes, so 64KiB is 65536. Errors for modules with the wrong interface have no
  // position, because readModule builds them without the dispenser.
  const Case cases[] = {
      {"servers", "[]  {}"},
      {"servers :443 {\n\tname secure\n}", "[:443] secure {}"},
      {"servers {\n\ttimeouts {\n\t\tread_body 10s\n\t\tread_header 5s\n\t\tread_body_idle 1m 512\n\t\twrite 30s\n"
       "\t\twrite_idle 30s 1024\n\t\twrite_max_chunk 64KiB\n\t\tidle 2m\n\t}\n}",
       "[]  "
       R"({"read_timeout":10000000000,"read_header_timeout":5000000000,"read_idle_timeout":60000000000,)"
       R"("read_min_rate":512,"write_timeout":30000000000,"write_idle_timeout":30000000000,"write_min_rate":1024,)"
       R"("max_write_chunk":65536,"idle_timeout":120000000000})"},
      {"servers {\n\ttimeouts {\n\t\tread_body_idle 1s\n\t}\n}", R"([]  {"read_idle_timeout":1000000000})"},
      {"servers {\n\tkeepalive_interval 30s\n\tkeepalive_idle 1m\n\tkeepalive_count 5\n}",
       R"([]  {"keepalive_interval":30000000000,"keepalive_idle":60000000000,"keepalive_count":5})"},
      {"servers {\n\tmax_header_size 1MB\n}", R"([]  {"max_header_bytes":1000000})"},
      {"servers {\n\tmax_header_size 1MiB\n}", R"([]  {"max_header_bytes":1048576})"},
      {"servers {\n\tenable_full_duplex\n\tlog_credentials\n\ttrace\n\ttrusted_proxies_strict\n"
       "\ttrusted_proxies_unix\n}",
       R"([]  {"enable_full_duplex":true,"trusted_proxies_strict":1,"trusted_proxies_unix":true,)"
       R"("logs":{"should_log_credentials":true,"trace":true}})"},
      {"servers {\n\tprotocols h1 h2\n\tprotocols h3\n\tprotocols\n}", R"([]  {"protocols":["h1","h2","h3"]})"},
      {"servers {\n\tstrict_sni_host\n}", R"([]  {"strict_sni_host":true})"},
      {"servers {\n\tstrict_sni_host on\n}", R"([]  {"strict_sni_host":true})"},
      {"servers {\n\tstrict_sni_host insecure_off\n}", R"([]  {"strict_sni_host":false})"},
      {"servers {\n\t0rtt off\n}", R"([]  {"allow_0rtt":false})"},
      {"servers {\n\ttrusted_proxies testranges 10.0.0.0/8 {\n\t\tignored\n\t}\n}",
       R"([]  {"trusted_proxies":{"args":["10.0.0.0/8"],"source":"testranges"}})"},
      {"servers {\n\tclient_ip_headers X-Forwarded-For\n\tclient_ip_headers X-Real-IP\n}",
       R"([]  {"client_ip_headers":["X-Forwarded-For","X-Real-IP"]})"},
      {"servers {\n\texpected_underscore_headers A_B\n\texpected_underscore_headers C_D E_F\n"
       "\texpected_dot_headers a.b\n}",
       R"([]  {"expected_underscore_headers":["C_D","E_F"],"expected_dot_headers":["a.b"]})"},
      {"servers {\n\tlistener_wrappers {\n\t\ttestwrap one\n\t\ttestwrap two {\n\t\t\tx\n\t\t}\n\t}\n"
       "\tpacket_conn_wrappers {\n\t\ttestpc\n\t}\n}",
       R"([]  {"listener_wrappers":[{"args":["one"],"wrapper":"testwrap"},{"args":["two"],"wrapper":"testwrap"}],)"
       R"("packet_conn_wrappers":[{"wrapper":"testpc"}]})"},
      {"servers {\n\tmetrics {\n\t\tper_host\n\t}\n}", R"([]  {"metrics":{"per_host":true}})"},
      {"servers {\n\tmetrics\n}", R"([]  {"metrics":{}})"},

      {"servers {\n\tname x\n}", "cannot set a name for a server without a listener address, at Testfile:3"},
      {"servers :443 {\n\tname\n}", "wrong argument count or unexpected line ending after 'name', at Testfile:3"},
      {"servers :443 :80", "wrong argument count or unexpected line ending after ':80', at Testfile:2"},
      {"servers {\n\tbogus\n}", "unrecognized servers option 'bogus', at Testfile:3"},
      {"servers {\n\ttimeouts {\n\t\tsleep 1s\n\t}\n}", "unrecognized timeouts option 'sleep', at Testfile:4"},
      // a surplus value becomes the next line's first token
      {"servers {\n\ttimeouts {\n\t\tread_body 1s 2s\n\t}\n}", "unrecognized timeouts option '2s', at Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\tread_body\n\t}\n}",
       "wrong argument count or unexpected line ending after 'read_body', at Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\tread_header soon\n\t}\n}",
       "parsing read_header timeout duration: time: invalid duration \"soon\", at Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\twrite_idle 30s 1024 5\n\t}\n}",
       "wrong argument count or unexpected line ending after '5', at Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\tread_body_idle\n\t}\n}",
       "wrong argument count or unexpected line ending after 'read_body_idle', at Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\tread_body_idle 1s fast\n\t}\n}",
       "parsing read_body_idle min_rate bytes/second: strconv.ParseInt: parsing \"fast\": invalid syntax, at "
       "Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\twrite_idle later\n\t}\n}",
       "parsing write_idle timeout duration: time: invalid duration \"later\", at Testfile:4"},
      {"servers {\n\ttimeouts {\n\t\twrite_max_chunk 1KiB 2\n\t}\n}",
       "wrong argument count or unexpected line ending after '1KiB', at Testfile:4"},
      {"servers {\n\tkeepalive_interval often\n}",
       "parsing keepalive interval duration: time: invalid duration \"often\", at Testfile:3"},
      {"servers {\n\tkeepalive_count 2147483648\n}",
       "parsing keepalive count int: strconv.ParseInt: parsing \"2147483648\": value out of range, at Testfile:3"},
      {"servers {\n\tmax_header_size\n}",
       "wrong argument count or unexpected line ending after 'max_header_size', at Testfile:3"},
      {"servers {\n\ttrace on\n}", "wrong argument count or unexpected line ending after 'on', at Testfile:3"},
      {"servers {\n\tprotocols h1 h2\n\tprotocols h2\n}", "protocol h2 specified more than once, at Testfile:4"},
      {"servers {\n\tprotocols h4\n}", "unknown protocol 'h4': expected h1, h2, h2c, or h3, at Testfile:3"},
      {"servers {\n\tprotocols h1 {\n\t\th2\n\t}\n}",
       "wrong argument count or unexpected line ending after 'h2', at Testfile:4"},
      {"servers {\n\tstrict_sni_host off\n}",
       "strict_sni_host only supports 'on' or 'insecure_off', got 'off', at Testfile:3"},
      {"servers {\n\t0rtt on\n}", "unsupported 0rtt argument 'on' (only 'off' is supported), at Testfile:3"},
      {"servers {\n\t0rtt\n}", "wrong argument count or unexpected line ending after '0rtt', at Testfile:3"},
      {"servers {\n\ttrusted_proxies\n}",
       "trusted_proxies expects an IP range source module name as its first argument, at Testfile:3"},
      {"servers {\n\ttrusted_proxies nowhere\n}",
       "getting module named 'http.ip_sources.nowhere': module not registered: http.ip_sources.nowhere, at "
       "Testfile:3"},
      {"servers {\n\ttrusted_proxies misfit\n}",
       "module http.ip_sources.misfit (" + lib::DemangledTypeName(typeid(Misfit<2>)) +
           ") is not an IP range source"},
      {"servers {\n\tlistener_wrappers {\n\t\tmisfit\n\t}\n}",
       "module ferni.listeners.misfit (" + lib::DemangledTypeName(typeid(Misfit<0>)) + ") is not a listener wrapper"},
      {"servers {\n\tpacket_conn_wrappers {\n\t\tmisfit\n\t}\n}",
       "module ferni.packetconns.misfit (" + lib::DemangledTypeName(typeid(Misfit<1>)) +
           ") is not a packet conn wrapper"},
      {"servers {\n\tclient_ip_headers A B\n\tclient_ip_headers A\n}",
       "client IP header A specified more than once, at Testfile:4"},
      {"servers {\n\tclient_ip_headers A {\n\t\tB\n\t}\n}",
       "wrong argument count or unexpected line ending after 'B', at Testfile:4"},
      {"servers {\n\texpected_dot_headers\n}",
       "wrong argument count or unexpected line ending after 'expected_dot_headers', at Testfile:3"},
      {"servers {\n\tmetrics {\n\t\tper_host\n\t\totlp\n\t}\n}", "unrecognized metrics option 'otlp', at Testfile:5"},
  };
  // The `metrics` cases log a deprecation warning on each parse, and this logger swallows it.
  voviridod::SetWarningLogger([](auto, auto, auto) {});
  for (const Case& c : cases) {
    Result<std::vector<serverOptions>> sets = parseSets(c.block);
    std::string got;
    if (!sets) {
      got = sets.error().message();
    } else {
      // Each block in the table holds a single `servers` option, so the front element is the whole
      // result.
      ASSERT_EQ(sets->size(), 1u) << c.block;
      serverOptions so = sets->front();
      got = "[" + so.ListenerAddress + "] " + so.Name + " ";
      // The server below has no listen addresses, so a set for :443 would not match it. Without an
      // address the set applies to any server.
      so.ListenerAddress.clear();
      // The name is cleared as well, because applying it would move the server to another key and
      // the lookup of srv0 below would fail.
      so.Name.clear();
      ServerMap servers{{"srv0", std::make_shared<fernihttp::Server>()}};
      Options options{{"servers", std::vector<serverOptions>{so}}};
      // An Error counts as true when it holds a failure, so success is the false case.
      ASSERT_FALSE(applyServerOptions(servers, options, nullptr)) << c.block;
      got += serverJSON(servers.at("srv0"));
    }
    EXPECT_EQ(got, c.want) << c.block;
  }
  voviridod::SetWarningLogger(nullptr);
}

// The warning comes once per `metrics` line, with or without a block: two sets give two equal
// messages. The logger name is empty, hence the "[] " in front.
TEST(ServerOptions, NestedMetricsIsDeprecated) {
  std::vector<std::string> logged;
  voviridod::SetWarningLogger([&](std::string_view logger, std::string_view message, auto) {
    logged.push_back("[" + std::string(logger) + "] " + std::string(message));
  });
  ASSERT_TRUE(parseSets("servers :80 {\n\tmetrics\n}\nservers {\n\tmetrics {\n\t\tper_host\n\t}\n}"));
  // The logger holds a reference to the local vector, so it has to be removed before the test
  // returns.
  voviridod::SetWarningLogger(nullptr);
  const std::string warning =
      "[] The nested 'metrics' option inside `servers` is deprecated and will be removed in the next major version. "
      "Use the global 'metrics' option instead.";
  EXPECT_THAT(logged, ElementsAre(warning, warning));
}

// Which set each server takes, and the names the servers end up with.
TEST(ServerOptions, Apply) {
  struct Case {
    std::string_view block;
    std::vector<std::string> want;  // "name: JSON" per server, or the error
  };
  // Each case starts from the same three servers: srv0 on :443 with a wrapper from its site, srv1
  // on :80, and srv2 on two addresses. A failing case lists just the error text.
  const Case cases[] = {
      // no servers option: nothing changes
      {"",
       {R"(srv0: {"listen":[":443"],"listener_wrappers":[{"wrapper":"site"}]})", R"(srv1: {"listen":[":80"]})",
        R"(srv2: {"listen":["127.0.0.1:8443",":8444"]})"}},
      // the set for :443 wins over the set without an address; the others take that one, which clears what
      // the site gave them
      {"servers :443 {\n\tname secure\n\tprotocols h2\n}\nservers {\n\ttrace\n}",
       {R"(secure: {"listen":[":443"],"protocols":["h2"]})",
        R"(srv1: {"listen":[":80"],"logs":{"trace":true}})",
        R"(srv2: {"listen":["127.0.0.1:8443",":8444"],"logs":{"trace":true}})"}},
      // addresses compare as texts: 0.0.0.0:443 is not :443
      {"servers 0.0.0.0:443 {\n\tname secure\n}",
       {R"(srv0: {"listen":[":443"],"listener_wrappers":[{"wrapper":"site"}]})", R"(srv1: {"listen":[":80"]})",
        R"(srv2: {"listen":["127.0.0.1:8443",":8444"]})"}},
      // any listen address of a server selects it; renames may take a name another rename frees
      {"servers :8444 {\n\tname srv1\n}\nservers :80 {\n\tname web\n}",
       {R"(srv0: {"listen":[":443"],"listener_wrappers":[{"wrapper":"site"}]})",
        R"(srv1: {"listen":["127.0.0.1:8443",":8444"]})", R"(web: {"listen":[":80"]})"}},
      {"servers :443 {\n\tname a\n}\nservers :80 {\n\tname a\n}", {"cannot use duplicate server name 'a'"}},
      // a name another server keeps would lose that server
      {"servers :443 {\n\tname srv1\n}", {"servers 'srv0' and 'srv1' would both be named 'srv1'"}},
  };
  for (const Case& c : cases) {
    // Servers are built anew for each case, since applying changes them in place and would
    // otherwise leak from one case into the next.
    auto server = [](std::vector<std::string> listen) {
      auto srv = std::make_shared<fernihttp::Server>();
      srv->listen = std::move(listen);
      return srv;
    };
    ServerMap servers{{"srv0", server({":443"})}, {"srv1", server({":80"})},
                      {"srv2", server({"127.0.0.1:8443", ":8444"})}};
    // Gives srv0 a value from before the options are applied, so a case can tell a server that
    // took a set, where the wrapper is gone, from one left alone.
    servers["srv0"]->listener_wrappers_raw = {lib::json::RawJSON(R"({"wrapper":"site"})")};
    Options options;
    // For an empty block the key "servers" is not added at all, which covers the early return for
    // a missing option.
    if (!c.block.empty()) {
      Result<std::vector<serverOptions>> sets = parseSets(c.block);
      ASSERT_TRUE(sets) << sets.error().message();
      options["servers"] = *sets;
    }
    std::vector<std::string> got;
    if (Error err = applyServerOptions(servers, options, nullptr)) {
      got.push_back(err.message());
      // A failure must leave the map as it was. In the clash over srv1, for example, all three
      // servers are still present and srv1 still has its own address.
      EXPECT_EQ(servers.size(), 3u);
      EXPECT_EQ(serverJSON(servers.at("srv1")), R"({"listen":[":80"]})") << "changed before failing";
    } else {
      // The map iterates in key order, so the expected lists are sorted by the new names: after
      // the rename, `secure` comes before srv1 and srv2.
      for (const auto& [name, srv] : servers) got.push_back(name + ": " + serverJSON(srv));
    }
    EXPECT_EQ(got, c.want) << c.block;
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
