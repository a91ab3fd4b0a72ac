/*
 * Checks the PROXY protocol listener wrapper through its public surface: policy names, JSON and
 * Voviridod configuration, the choice of a policy for a peer, and what a connection yields once it
 * is wrapped. Tests that decide or wrap set the fields first, then require Provision to succeed
 * before they call Decide or WrapListener. Errors are compared by their text, in full or by
 * substring, so rewording a message breaks these tables. The connection under test is a scripted
 * one handed straight to WrapConn, not one accepted from a socket.
 */
#include "modules/fernihttp/proxyprotocol/proxy_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ferni/context.h"
#include "ferniconfig/voviridod/lexer.h"
#include "lib/json/record.h"
#include "modules/fernihttp/conn_layer_test_util.h"

namespace ferni::fernihttp::proxyprotocol {
namespace {

namespace voviridod = ferniconfig::voviridod;
namespace pp = lib::proxyproto;

TEST(ProxyProtocolPolicy, Names) {
  struct Case {
    const char* text;
    Policy want;
  };
  // Input is matched without regard to case, so "sKiP" must parse like "SKIP"; output is upper
  // case, as the REQUIRE check below shows.
  for (const Case& c : std::vector<Case>{{"IGNORE", Policy::kIgnore},
                                         {"use", Policy::kUse},
                                         {"Reject", Policy::kReject},
                                         {"require", Policy::kRequire},
                                         {"sKiP", Policy::kSkip}}) {
    Policy p = Policy::kIgnore;
    EXPECT_FALSE(UnmarshalText(c.text, p)) << c.text;
    EXPECT_EQ(p, c.want) << c.text;
  }
  EXPECT_EQ(MarshalText(Policy::kRequire), "REQUIRE");
  Result<Policy> bad = parsePolicy("Maybe");
  ASSERT_FALSE(bad);
  // The message repeats the text as given, capital included, while lib::Is ties the error to its
  // sentinel so that callers need not match on words.
  EXPECT_EQ(bad.error().message(), "Maybe is invalid policy");
  EXPECT_TRUE(lib::Is(bad.error(), ErrInvalidPolicy()));
}

TEST(ProxyProtocolWrapper, JSON) {
  ListenerWrapper w;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(
      R"({"timeout":"2s","allow":["10.0.0.0/8"],"deny":["10.9.0.0/16"],"fallback_policy":"require"})", w));
  EXPECT_EQ(w.fallback_policy, Policy::kRequire);
  Result<std::string> out = lib::json::Marshal(w);
  ASSERT_TRUE(out);
  // The output is not the input again: "2s" comes back as integer nanoseconds, 2 * 1000000000, and
  // "require" comes back in upper case.
  EXPECT_EQ(*out,
            R"({"timeout":2000000000,"allow":["10.0.0.0/8"],"deny":["10.9.0.0/16"],"fallback_policy":"REQUIRE"})");
  // Defaults are left out; an unknown policy name is refused.
  Result<std::string> empty = lib::json::Marshal(ListenerWrapper{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
  ListenerWrapper bad;
  lib::Error err = lib::json::StrictUnmarshalJSON(R"({"fallback_policy":"sometimes"})", bad);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("sometimes is invalid policy"), std::string::npos) << err.message();
}

TEST(ProxyProtocolWrapper, ProvisionRefusesBadPrefixes) {
  struct Case {
    std::vector<std::string> allow, deny;
    const char* err;
  };
  // A bare address is refused in either list, so a single host needs an explicit "/32" or "/128".
  // The third row exceeds the 32 bits of an IPv4 address. In the last row both lists are bad and
  // the allow entry is the one reported, which pins the order: allow is parsed before deny.
  for (const Case& c : std::vector<Case>{
           {{"10.0.0.1"}, {}, "netip.ParsePrefix(\"10.0.0.1\"): no '/'"},
           {{"10.0.0.0/8"}, {"::1"}, "netip.ParsePrefix(\"::1\"): no '/'"},
           {{"10.0.0.0/33"}, {}, "netip.ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: \"33\""},
           {{"nope/8"}, {"also/bad"}, "netip.ParsePrefix(\"nope/8\"): ParseAddr(\"nope\"): unable to parse IP"},
       }) {
    ListenerWrapper w;
    w.allow = c.allow;
    w.deny = c.deny;
    Context bare;
    lib::Error err = w.Provision(bare);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.err);
  }
}

TEST(ProxyProtocolWrapper, Decide) {
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    Policy fallback;
    std::string network, remote;
    std::optional<Policy> want;  // nullopt: an error
  };
  const std::vector<std::string> lb = {"10.0.0.0/8", "2001:db8::/32"};
  for (const Case& c : std::vector<Case>{
           {"no lists", {}, {}, Policy::kIgnore, "tcp", "192.0.2.1:5", Policy::kIgnore},
           {"allowed", lb, {}, Policy::kReject, "tcp", "10.1.2.3:5", Policy::kUse},
           {"allowed v6", lb, {}, Policy::kReject, "tcp", "[2001:db8::7]:5", Policy::kUse},
           {"fallback", lb, {}, Policy::kReject, "tcp", "192.0.2.1:5", Policy::kReject},
           {"deny before allow", lb, {"10.9.0.0/16"}, Policy::kIgnore, "tcp", "10.9.0.1:5", Policy::kReject},
           {"mapped peer matches v4 prefix", lb, {}, Policy::kIgnore, "tcp", "[::ffff:10.0.0.1]:5", Policy::kUse},
           {"mapped peer denied by v4 prefix", {}, {"192.0.2.0/24"}, Policy::kUse, "tcp4",
            "[::ffff:192.0.2.1]:5", Policy::kReject},
           {"mapped peer still matches a v6 prefix", {"::ffff:0:0/96"}, {}, Policy::kIgnore, "tcp6",
            "[::ffff:192.0.2.1]:5", Policy::kUse},
           {"v4 prefix does not take a v6 peer", {"0.0.0.0/0"}, {}, Policy::kIgnore, "tcp", "[::1]:5",
            Policy::kIgnore},
           {"zone", {"fe80::/10"}, {}, Policy::kIgnore, "tcp", "[fe80::1%eth0]:5", Policy::kUse},
           {"unix is always USE", {}, {"0.0.0.0/0"}, Policy::kReject, "unix", "@", Policy::kUse},
           {"fd is always USE", {}, {}, Policy::kRequire, "fdgram", "", Policy::kUse},
           {"unparsable peer", {}, {}, Policy::kIgnore, "tcp", "nohost:5", std::nullopt},
           {"no port", {}, {}, Policy::kIgnore, "tcp", "10.0.0.1", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    ListenerWrapper w;
    w.allow = c.allow;
    w.deny = c.deny;
    w.fallback_policy = c.fallback;
    Context bare;
    ASSERT_FALSE(w.Provision(bare));
    // The last address is the same for all rows, so results differ only through the lists, the
    // fallback, the network and the remote address.
    Result<Policy> got = w.Decide(pp::ConnAddrs{c.network, c.remote, "10.0.0.2:443"});
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

// The module's policies reach the connection layer by name, not number.
TEST(ProxyProtocolWrapper, WrappedListenerAppliesThePolicy) {
  // A stub to wrap. Its Accept fails on purpose, because the test passes its connection to
  // WrapConn directly.
  class NoListener final : public lib::net::Listener {
   public:
    lib::async::Task<lib::Result<lib::net::AcceptedConn>> Accept() override { co_return lib::Error("no"); }
    const lib::net::SocketAddress& Addr() const override { return addr_; }
    lib::Error Close() override { return {}; }

   private:
    lib::net::SocketAddress addr_{"tcp", "127.0.0.1:0"};
  };
  const std::string header = "PROXY TCP4 203.0.113.7 10.1.1.1 40000 8443\r\n";
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  struct Case {
    Policy fallback;
    const char* remote;  // after reading; "" when the read fails
  };
  // kIgnore strips the header but keeps the connection's own peer address; kUse and kRequire take
  // the announced one. kReject fails because a header is present, and kSkip leaves the header in
  // the stream for the reader.
  for (const Case& c : std::vector<Case>{{Policy::kIgnore, "127.0.0.1:2"},
                                         {Policy::kUse, "203.0.113.7:40000"},
                                         {Policy::kRequire, "203.0.113.7:40000"},
                                         {Policy::kReject, ""},
                                         {Policy::kSkip, "127.0.0.1:2"}}) {
    SCOPED_TRACE(MarshalText(c.fallback));
    ListenerWrapper w;
    w.fallback_policy = c.fallback;
    Context bare;
    ASSERT_FALSE(w.Provision(bare));
    std::shared_ptr<lib::net::Listener> l = w.WrapListener(std::make_shared<NoListener>());
    auto got = testing::RunTask<testing::ReadAll>([&](boost::asio::any_io_executor ex)
                                                      -> lib::async::Task<testing::ReadAll> {
      // Header and request arrive as a single chunk, so whatever is read beyond the header's CRLF
      // has to be kept and delivered as the start of the request.
      lib::net::ConnPtr conn =
          l->WrapConn(std::make_unique<testing::ScriptedConn>(ex, std::deque<std::string>{header + request}));
      testing::ReadAll all = co_await testing::readAll(*conn);
      // The peer address is asked for after reading, once a header has been dealt with. A failed
      // read adds no "|" suffix, which lets the kReject row expect empty bytes.
      if (!all.err || lib::Is(all.err, lib::ErrEOF())) all.bytes += "|" + conn->RemoteAddr();
      co_return all;
    });
    // A clean end of stream would not count as a rejection. A read without an error is ruled out
    // as well, since bytes would then hold at least the "|" suffix.
    if (!*c.remote) {
      EXPECT_FALSE(lib::Is(got.err, lib::ErrEOF()));
      EXPECT_EQ(got.bytes, "");
    } else if (c.fallback == Policy::kSkip) {
      EXPECT_EQ(got.bytes, header + request + "|" + c.remote);
    } else {
      EXPECT_EQ(got.bytes, request + "|" + c.remote);
    }
  }
}

// Runs the tokenizer and the wrapper's own parser in one step and returns the error of whichever
// fails. "Testfile" is the file name that turns up in positions such as "at Testfile:2".
Result<ListenerWrapper> parse(std::string_view text) {
  Result<std::vector<voviridod::Token>> tokens = voviridod::Tokenize(text, "Testfile");
  if (!tokens) return tokens.error();
  voviridod::Dispenser d(std::move(*tokens));
  ListenerWrapper w;
  if (lib::Error err = w.UnmarshalVoviridod(d)) return err;
  return w;
}

TEST(ProxyProtocolWrapper, Voviridod) {
  Result<ListenerWrapper> w = parse(
      "proxy_protocol {\n timeout 2d\n allow 10.0.0.0/8 192.0.2.0/24\n allow ::1/128\n deny 10.9.0.0/16\n"
      " fallback_policy require\n}");
  ASSERT_TRUE(w) << w.error().message();
  // Two days are 48 hours, or 172800000000000 ns. The LL suffix keeps the product from being
  // computed in a 32-bit int, where it would overflow.
  EXPECT_EQ(w->timeout.Nanoseconds(), 48LL * 3600 * 1000000000);
  // Repeated allow lines add to the list in order; a later line does not replace an earlier one.
  EXPECT_EQ(w->allow, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "::1/128"}));
  EXPECT_EQ(w->deny, (std::vector<std::string>{"10.9.0.0/16"}));
  EXPECT_EQ(w->fallback_policy, Policy::kRequire);

  Result<ListenerWrapper> bare = parse("proxy_protocol");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->fallback_policy, Policy::kIgnore);

  struct Bad {
    const char* text;
    const char* err;
  };
  // The directive takes no arguments on its own line, and timeout and fallback_policy need one
  // each. An unknown option such as "trust" reports the same argument count error. Line numbers
  // start at 1, so an option on the first line of the block is at Testfile:2.
  for (const Bad& b : std::vector<Bad>{
           {"proxy_protocol extra", "wrong argument count"},
           {"proxy_protocol {\n timeout\n}", "wrong argument count"},
           {"proxy_protocol {\n timeout soon\n}", "parsing proxy_protocol timeout duration: "},
           {"proxy_protocol {\n fallback_policy\n}", "wrong argument count"},
           {"proxy_protocol {\n fallback_policy maybe\n}", "maybe is invalid policy, at Testfile:2"},
           {"proxy_protocol {\n trust 10.0.0.0/8\n}", "wrong argument count"},
       }) {
    Result<ListenerWrapper> r = parse(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().message().find(b.err), std::string::npos) << b.text << ": " << r.error().message();
  }
}

TEST(ProxyProtocolWrapper, Registered) {
  Result<ModuleInfo> info = GetModule("ferni.listeners.proxy_protocol");
  ASSERT_TRUE(info);
  std::shared_ptr<Module> m = info->New();
  // The qualified name matters: inside this namespace, a plain ListenerWrapper is the concrete
  // module class, while the cast has to prove the general interface that listeners are wrapped
  // through.
  EXPECT_NE(dynamic_cast<ferni::ListenerWrapper*>(m.get()), nullptr);
}

}  // namespace
}  // namespace ferni::fernihttp::proxyprotocol
