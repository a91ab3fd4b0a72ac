// The dynamic upstream sources against a DNS stand-in: caching, refresh,
// the grace period, the size bound, one lookup per stale key that never
// holds up other keys, and the multi source.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <map>

#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/async/event.h"
#include "lib/async/spawn.h"
#include "modules/fernihttp/reverseproxy/upstreams_dynamic.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

using Clock = upstreamLookupCache::Clock;
using UpstreamList = lib::Result<std::vector<std::shared_ptr<Upstream>>>;

// Exercises the srv, a and multi sources with both time and DNS under the tests' control. The two
// process-wide caches read their time from fakeNow, and FakeDNS answers lookups from tables while
// counting them. The fixture provisions sources, swaps in the fake lookups and builds requests
// that carry a tenant. Most checks move the time forward and then read the counts to learn whether
// an answer came from the cache. Where requests have to overlap, the test runs them on its own
// io_context and holds a lookup back with a gate.
Clock::time_point& fakeNow() {
  // Lives for the whole run and is not reset, so a test starts at the time the one before it
  // reached. Tests therefore only add to it.
  static Clock::time_point t = Clock::time_point(std::chrono::hours(1000));
  return t;
}
Clock::time_point fakeClock() { return fakeNow(); }

// Answers SRV and address lookups from tables; names with a gate wait for
// it (or for their request's end).
struct FakeDNS {
  // Keyed by the full name, such as _http._tcp.blue.svc, or by the bare name when there is no
  // service. A name without an entry fails with "no such host".
  std::map<std::string, lib::Result<lib::dns::SRVResult>> srv;
  std::map<std::string, lib::Result<std::vector<lib::dns::IPRecord>>> ips;
  std::map<std::string, std::shared_ptr<lib::async::Event>> gates;
  // Counts the lookups that were started, including those that fail or are still waiting at a
  // gate.
  std::map<std::string, int> calls;
  std::vector<lib::dns::IPFamily> families;

  // An empty error means the lookup may go on. The context is that of the request running the
  // lookup, so ending that request releases its wait with an error.
  lib::async::Task<lib::Error> pass(const lib::async::Ctx& ctx, const std::string& name) {
    auto gate = gates.find(name);
    if (gate == gates.end()) co_return lib::Error();
    co_return co_await gate->second->Wait(ctx);
  }

  SRVUpstreams::LookupFunc srvLookup() {
    // Captures this, so the FakeDNS has to outlive the sources that use it. The fixture sees to
    // that by holding it as a member.
    return [this](lib::async::Ctx ctx, std::string service, std::string proto,
                  std::string name) -> lib::async::Task<lib::Result<lib::dns::SRVResult>> {
      const std::string key = service.empty() ? name : "_" + service + "._" + proto + "." + name;
      // Counted before the gate, so that a test can see a lookup that has begun but has no answer
      // yet.
      ++calls[key];
      if (lib::Error err = co_await pass(ctx, key)) co_return err;
      auto it = srv.find(key);
      if (it == srv.end()) co_return lib::Error("lookup " + key + ": no such host");
      co_return it->second;
    };
  }
  AUpstreams::LookupFunc ipLookup() {
    return [this](lib::async::Ctx ctx, std::string name,
                  lib::dns::IPFamily family) -> lib::async::Task<lib::Result<std::vector<lib::dns::IPRecord>>> {
      ++calls[name];
      families.push_back(family);
      if (lib::Error err = co_await pass(ctx, name)) co_return err;
      auto it = ips.find(name);
      if (it == ips.end()) co_return lib::Error("lookup " + name + ": no such host");
      co_return it->second;
    };
  }
};

// Only target and port matter to the tests, since the dial address is built from these two. The
// other values are the same for every record.
lib::dns::SRVResult records(std::vector<std::pair<std::string, uint16_t>> targets) {
  lib::dns::SRVResult out;
  for (auto& [t, p] : targets) out.records.push_back(lib::dns::SRVRecord{t, p, 10, 1, 300});
  return out;
}

// Folds a failure into a list of one "error: ..." string, so a single comparison covers both the
// addresses and the error message.
std::vector<std::string> dials(const UpstreamList& got) {
  std::vector<std::string> out;
  if (!got) return {"error: " + got.error().message()};
  for (const auto& u : *got) out.push_back(u->Dial);
  return out;
}

class DynamicUpstreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = Context::NewContext(Context::Over(lib::async::Background(), std::make_shared<Config>()));
    // The caches outlive each test, so entries left by other code in the process must go before
    // the first lookup is counted.
    srvCache().clear();
    aCache().clear();
    srvCache().setClock(&fakeClock);
    aCache().setClock(&fakeClock);
  }
  void TearDown() override {
    // A null clock puts the real steady clock back.
    srvCache().setClock(nullptr);
    aCache().setClock(nullptr);
    srvCache().clear();
    aCache().clear();
    cancel_();
  }

  template <class Source>
  std::shared_ptr<Source> provisioned(std::shared_ptr<Source> s) {
    lib::Error err = s->Provision(ctx_);
    EXPECT_FALSE(err) << err.message();
    // Has to follow Provision, which installs a lookup that uses real DNS servers and would
    // replace the fake one.
    if constexpr (std::is_same_v<Source, SRVUpstreams>) s->setLookup(dns.srvLookup());
    if constexpr (std::is_same_v<Source, AUpstreams>) s->setLookup(dns.ipLookup());
    return s;
  }
  // Returned unprovisioned, so that a test can still set refresh, grace_period or dial_network
  // before Provision fills in the defaults.
  std::shared_ptr<SRVUpstreams> srvSource(std::string service, std::string proto, std::string name) {
    auto s = std::make_shared<SRVUpstreams>();
    s->service = std::move(service);
    s->proto = std::move(proto);
    s->name = std::move(name);
    return s;
  }

  // A request whose replacer knows {tenant}.
  struct Req {
    lib::http::Request r;
    // Declared after r because it is built from it. The constructor body then finds the request's
    // replacer in place.
    RequestStateHandle state{r};
    explicit Req(std::string tenant = "") { GetReplacer(r)->Set("tenant", tenant); }
  };
  // Runs the coroutine to its end before returning, which suits the tests where no two requests
  // overlap.
  UpstreamList get(UpstreamSource& s, Req& req) { return testing::Run(s.GetUpstreams(req.r)); }
  // Asks for the upstreams for what the lookups count.
  void ask(UpstreamSource& s, Req& req) { (void)get(s, req); }

  FakeDNS dns;
  Context ctx_;
  std::function<void()> cancel_;
};

TEST_F(DynamicUpstreamsTest, SRVCachesUntilRefreshAndFormsDialAddresses) {
  // The unexpanded name has an entry of its own, so a lookup made without replacing {tenant} shows
  // up with this message.
  dns.srv.insert_or_assign("_http._tcp.{tenant}.svc", lib::Error("placeholders must be replaced before the lookup"));
  dns.srv.insert_or_assign("_http._tcp.blue.svc", records({{"b1.test.", 8080}, {"2001:db8::1", 443}}));
  auto s = srvSource("http", "tcp", "{tenant}.svc");
  s->refresh = lib::kSecond * 30;
  s->dial_network = "tcp";
  provisioned(s);
  // String gives the configured form, placeholders included, unlike the cache key.
  EXPECT_EQ(s->String(), "_http._tcp.{tenant}.svc");
  Req req("blue");
  const std::vector<std::string> want = {"tcp/b1.test.:8080", "tcp/[2001:db8::1]:443"};
  EXPECT_EQ(dials(get(*s, req)), want);
  // 29 seconds is less than the refresh of 30, so the entry is still fresh and the count stays at
  // 1.
  fakeNow() += std::chrono::seconds(29);
  EXPECT_EQ(dials(get(*s, req)), want);
  EXPECT_EQ(dns.calls["_http._tcp.blue.svc"], 1);
  // Stale: asked again, and the new answer served.
  fakeNow() += std::chrono::seconds(1);
  dns.srv.insert_or_assign("_http._tcp.blue.svc", records({{"b2.test.", 8081}}));
  EXPECT_EQ(dials(get(*s, req)), (std::vector<std::string>{"tcp/b2.test.:8081"}));
  EXPECT_EQ(dns.calls["_http._tcp.blue.svc"], 2);

  // ResetCache drops this request's entry only.
  Req other("green");
  dns.srv.insert_or_assign("_http._tcp.green.svc", records({{"g.test.", 1}}));
  ask(*s, other);
  // One entry for blue and one for green, both from the same source.
  ASSERT_EQ(srvCache().size(), 2u);
  EXPECT_FALSE(s->ResetCache(req.r));
  EXPECT_EQ(srvCache().size(), 1u);
  // Time has not moved, so only the dropped entry can explain the third lookup.
  ask(*s, req);
  EXPECT_EQ(dns.calls["_http._tcp.blue.svc"], 3);
  EXPECT_FALSE(s->resetCache(nullptr));
  EXPECT_EQ(srvCache().size(), 0u);

  // A name without service and proto is looked up as it is; the default
  // refresh is a minute.
  dns.srv.insert_or_assign("plain.test", records({{"p.test.", 9}}));
  auto plain = provisioned(srvSource("", "", "plain.test"));
  EXPECT_EQ(plain->refresh, lib::kMinute);
  EXPECT_EQ(dials(get(*plain, req)), (std::vector<std::string>{"p.test.:9"}));
}

TEST_F(DynamicUpstreamsTest, SRVFailuresWithAndWithoutGracePeriod) {
  dns.srv.insert_or_assign("_h._tcp.up", records({{"u.test.", 80}}));
  auto s = srvSource("h", "tcp", "up");
  s->refresh = lib::kSecond * 10;
  s->grace_period = lib::kSecond * 60;
  provisioned(s);
  Req req;
  EXPECT_EQ(dials(get(*s, req)), (std::vector<std::string>{"u.test.:80"}));

  // The lookup fails after an earlier success: the earlier addresses, no
  // error, and no new lookup until the grace period has passed.
  dns.srv.insert_or_assign("_h._tcp.up", lib::Error("lookup _h._tcp.up: server misbehaving"));
  // Stale after 10 seconds, so the second lookup runs and fails. The old entry is stored again
  // with freshness 50 seconds ahead, and its refresh of 10 makes it last 60.
  fakeNow() += std::chrono::seconds(10);
  EXPECT_EQ(dials(get(*s, req)), (std::vector<std::string>{"u.test.:80"}));
  fakeNow() += std::chrono::seconds(59);
  EXPECT_EQ(dials(get(*s, req)), (std::vector<std::string>{"u.test.:80"}));
  EXPECT_EQ(dns.calls["_h._tcp.up"], 2);
  // Completes the 60 seconds, and the third lookup follows.
  fakeNow() += std::chrono::seconds(1);
  ask(*s, req);
  EXPECT_EQ(dns.calls["_h._tcp.up"], 3);

  // No earlier success: an empty list without error, fresh for grace
  // minus refresh.
  auto fresh = srvSource("h", "tcp", "never");
  fresh->refresh = lib::kSecond * 10;
  fresh->grace_period = lib::kSecond * 60;
  provisioned(fresh);
  UpstreamList none = get(*fresh, req);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The entry made for a name that never resolved has a refresh of zero, so it lasts 60 - 10 = 50
  // seconds: fresh at 49, stale at 50.
  fakeNow() += std::chrono::seconds(49);
  ask(*fresh, req);
  EXPECT_EQ(dns.calls["_h._tcp.never"], 1);
  fakeNow() += std::chrono::seconds(1);
  ask(*fresh, req);
  EXPECT_EQ(dns.calls["_h._tcp.never"], 2);

  // Without a grace period the error comes back and the cache stays as it was.
  auto strict = provisioned(srvSource("h", "tcp", "strict"));
  EXPECT_EQ(dials(get(*strict, req)), (std::vector<std::string>{"error: lookup _h._tcp.strict: no such host"}));
  // A failure without a grace period must not leave an entry behind, or later requests would be
  // given an empty list in place of the error.
  EXPECT_FALSE(srvCache().get("_h._tcp.strict").has_value());

  // Records filtered out as invalid: the others are used.
  lib::dns::SRVResult partial = records({{"ok.test.", 1}});
  // The error in filtered comes along with usable records. It is logged, and does not make the
  // lookup fail.
  partial.filtered = lib::Error("1 SRV record(s) with an invalid target left out");
  dns.srv.insert_or_assign("_h._tcp.partial", partial);
  auto p = provisioned(srvSource("h", "tcp", "partial"));
  EXPECT_EQ(dials(get(*p, req)), (std::vector<std::string>{"ok.test.:1"}));
}

TEST_F(DynamicUpstreamsTest, CacheHoldsAtMostAHundredNewKeys) {
  upstreamLookupCache& c = srvCache();
  auto addrs = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a:1"});
  // Stores k0 to k99, which fills the cache exactly to its limit without dropping anything.
  for (int i = 0; i < 100; ++i) c.store("k" + std::to_string(i), {lib::kMinute, c.now(), addrs}, true);
  ASSERT_EQ(c.size(), 100u);
  // Refreshing a present key evicts nothing; a new key evicts one other.
  c.store("k7", {lib::kMinute, c.now(), addrs}, true);
  EXPECT_EQ(c.size(), 100u);
  EXPECT_TRUE(c.get("k7").has_value());
  // Which key makes room is up to the table's order, so the test checks the size and the new key
  // but not which one is gone.
  c.store("new", {lib::kMinute, c.now(), addrs}, true);
  EXPECT_EQ(c.size(), 100u);
  EXPECT_TRUE(c.get("new").has_value());
  // A grace-period entry never evicts.
  c.store("grace", {lib::Duration(), c.now(), addrs}, false);
  // The limit is thus not a hard one: stores without evict can take the cache beyond 100 entries.
  EXPECT_EQ(c.size(), 101u);
}

TEST_F(DynamicUpstreamsTest, TwoSourcesOfOneNameShareTheStoredRefresh) {
  dns.srv.insert_or_assign("shared.test", records({{"s.test.", 1}}));
  auto shortLived = srvSource("", "", "shared.test");
  shortLived->refresh = lib::kSecond;
  provisioned(shortLived);
  auto longLived = srvSource("", "", "shared.test");
  longLived->refresh = lib::kMinute;
  provisioned(longLived);
  Req req;
  ask(*shortLived, req);
  // Two seconds is past the stored refresh of one second, though well within the minute of the
  // second source.
  fakeNow() += std::chrono::seconds(2);
  // The entry was stored with a refresh of one second: stale for both.
  ask(*longLived, req);
  EXPECT_EQ(dns.calls["shared.test"], 2);
}

TEST_F(DynamicUpstreamsTest, OneLookupPerStaleKeyWithoutHoldingUpOthers) {
  dns.srv.insert_or_assign("slow.test", records({{"slow.", 1}}));
  dns.srv.insert_or_assign("quick.test", records({{"quick.", 2}}));
  // Holds back every lookup of slow.test until the event is set, while quick.test has no gate.
  dns.gates["slow.test"] = std::make_shared<lib::async::Event>();
  auto slow = provisioned(srvSource("", "", "slow.test"));
  auto quick = provisioned(srvSource("", "", "quick.test"));

  boost::asio::io_context ioc;
  Req r1, r2, r3;
  // The first request runs the lookup and the second, with the same key, waits for its result. The
  // third uses another key.
  std::future<UpstreamList> first = lib::async::SpawnFuture(ioc.get_executor(), slow->GetUpstreams(r1.r));
  std::future<UpstreamList> second = lib::async::SpawnFuture(ioc.get_executor(), slow->GetUpstreams(r2.r));
  std::future<UpstreamList> other = lib::async::SpawnFuture(ioc.get_executor(), quick->GetUpstreams(r3.r));
  // Runs whatever is ready and returns without waiting, which leaves both slow requests pending at
  // the gate.
  ioc.poll();
  // The other key is answered while the slow one is still being looked up.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(dials(other.get()), (std::vector<std::string>{"quick.:2"}));
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Two requests are waiting but only one lookup was started.
  EXPECT_EQ(dns.calls["slow.test"], 1);

  dns.gates["slow.test"]->Set();
  ioc.run();
  EXPECT_EQ(dials(first.get()), (std::vector<std::string>{"slow.:1"}));
  EXPECT_EQ(dials(second.get()), (std::vector<std::string>{"slow.:1"}));
  // Still one after both have their answers, so the second was served by the shared result.
  EXPECT_EQ(dns.calls["slow.test"], 1);
}

TEST_F(DynamicUpstreamsTest, ARequestThatGoesAwayDoesNotFailTheOnesWaitingForItsLookup) {
  dns.srv.insert_or_assign("gone.test", records({{"g.", 1}}));
  dns.gates["gone.test"] = std::make_shared<lib::async::Event>();
  auto s = provisioned(srvSource("", "", "gone.test"));

  boost::asio::io_context ioc;
  // The leader is spawned first and so runs the lookup, and the follower joins it. Only the
  // leader's context can be cancelled.
  Req leader, follower;
  auto [leaderCtx, cancelLeader] = lib::async::WithCancel(lib::async::Background());
  leader.r.SetContext(leaderCtx);
  std::future<UpstreamList> a = lib::async::SpawnFuture(ioc.get_executor(), s->GetUpstreams(leader.r));
  std::future<UpstreamList> b = lib::async::SpawnFuture(ioc.get_executor(), s->GetUpstreams(follower.r));
  ioc.poll();
  // Ends the leader's wait at the gate with an error. As its context is done, the result is marked
  // abandoned and not taken as a failure of the name.
  cancelLeader();
  ioc.poll();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The leader does not try again, because its own context has ended.
  EXPECT_FALSE(a.get().ok());
  // The follower asks again itself.
  EXPECT_EQ(dns.calls["gone.test"], 2);
  // Lets the follower's own lookup through, which then succeeds.
  dns.gates["gone.test"]->Set();
  ioc.run();
  EXPECT_EQ(dials(b.get()), (std::vector<std::string>{"g.:1"}));
}

TEST_F(DynamicUpstreamsTest, AFamiliesKeysAndDialAddresses) {
  // versions is what the config sets, network the expected suffix of the cache key, and family
  // what the resolver should be asked for.
  struct Case {
    std::optional<IPVersions> versions;
    std::string network;
    lib::dns::IPFamily family;
  };
  const Case cases[] = {
      {std::nullopt, "ip", lib::dns::IPFamily::kBoth},
      {IPVersions{}, "ip", lib::dns::IPFamily::kBoth},
      {IPVersions{std::nullopt, true}, "ip6", lib::dns::IPFamily::kIPv6},
      {IPVersions{true, std::nullopt}, "ip4", lib::dns::IPFamily::kIPv4},
      // The absent member counts as false as well: neither, so both.
      {IPVersions{false, std::nullopt}, "ip", lib::dns::IPFamily::kBoth},
      {IPVersions{true, true}, "ip", lib::dns::IPFamily::kBoth},
  };
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const uint8_t v4[4] = {192, 0, 2, 7};
  dns.ips.insert_or_assign("backend.blue", std::vector<lib::dns::IPRecord>{{lib::net::IPAddr::V4(v4), 60},
                                                             {lib::net::IPAddr::V6(v6), 60}});
  for (const Case& c : cases) {
    // Several cases share the network "ip" and hence the same key. Without clearing, the second of
    // them would be answered from the cache and no family would be recorded.
    aCache().clear();
    dns.families.clear();
    auto a = std::make_shared<AUpstreams>();
    a->name = "backend.{tenant}";
    a->port = "8080";
    a->versions = c.versions;
    provisioned(a);
    EXPECT_EQ(a->network(), c.network);
    Req req("blue");
    // Both addresses come back in every case because the fake ignores the family. What matters is
    // the family it was asked for, checked below.
    EXPECT_EQ(dials(get(*a, req)), (std::vector<std::string>{"192.0.2.7:8080", "[2001:db8::7]:8080"}));
    ASSERT_EQ(dns.families.size(), 1u);
    EXPECT_EQ(dns.families[0], c.family) << c.network;
    // The key joins name, port and network, as in backend.blue:8080ip6, so sources that differ
    // only in versions do not share addresses.
    EXPECT_TRUE(aCache().get("backend.blue:8080" + c.network).has_value()) << c.network;
  }

  // The default port, the String form, and a failure passed on as it is.
  auto dflt = std::make_shared<AUpstreams>();
  // An IPv6 literal shows that String adds brackets while the lookup is given the bare name.
  dflt->name = "::1";
  provisioned(dflt);
  EXPECT_EQ(dflt->String(), "[::1]:80");
  Req req;
  EXPECT_EQ(dials(get(*dflt, req)), (std::vector<std::string>{"error: lookup ::1: no such host"}));
}

TEST_F(DynamicUpstreamsTest, MultiSkipsFailingSourcesAndStopsWhenTheRequestEnds) {
  dns.srv.insert_or_assign("two.test", records({{"x.", 1}, {"y.", 2}}));
  // Not in the table, so its lookup fails, and with no grace period the error reaches the multi
  // source.
  auto failing = provisioned(srvSource("", "", "missing.test"));
  auto empty = std::make_shared<AUpstreams>();
  empty->name = "empty.test";
  provisioned(empty);
  // A successful lookup with no records, which is the other way a child can add nothing.
  dns.ips.insert_or_assign("empty.test", std::vector<lib::dns::IPRecord>{});
  auto two = provisioned(srvSource("", "", "two.test"));
  MultiUpstreams m;
  // Hands over the modules directly, so no JSON has to be loaded. The working source comes last to
  // show that the two before it do not stop the walk.
  m.setSources({failing, empty, two});
  Req req;
  EXPECT_EQ(dials(get(m, req)), (std::vector<std::string>{"x.:1", "y.:2"}));

  auto [ctx, cancel] = lib::async::WithCancel(lib::async::Background());
  cancel();
  req.r.SetContext(ctx);
  // By now two.test has a fresh entry and could be answered without DNS. The error therefore comes
  // from the check of the request's context before the first child is asked.
  EXPECT_FALSE(get(m, req).ok());
}

TEST_F(DynamicUpstreamsTest, ProvisionRefusesBadResolversAndSources) {
  auto s = std::make_shared<SRVUpstreams>();
  s->resolver.emplace();
  // A range of two ports makes two addresses, where a resolver entry must name exactly one.
  s->resolver->Addresses = {"udp/127.0.0.1:53-54"};
  EXPECT_EQ(s->Provision(ctx_).message(),
            "resolver address must have exactly one address; cannot call udp/127.0.0.1:53-54");
  auto a = std::make_shared<AUpstreams>();
  a->resolver.emplace();
  a->resolver->Addresses = {"127.0.0.1:5353"};
  EXPECT_FALSE(a->Provision(ctx_));

  MultiUpstreams m;
  // No module has this name, so loading fails in Provision.
  m.sources = {lib::json::RawJSON(R"({"source":"nope"})")};
  const std::string err = m.Provision(ctx_).message();
  // Checks only the prefix that Provision adds, and prints the whole message if it differs.
  EXPECT_EQ(err.rfind("loading upstream source modules: ", 0), 0u) << err;
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
