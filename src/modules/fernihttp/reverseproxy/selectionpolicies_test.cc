#include "modules/fernihttp/reverseproxy/selectionpolicies.h"

#include <gtest/gtest.h>

#include <map>

#include "ferni/context.h"
#include "modules/fernihttp/request_state.h"
#include "modules/fernihttp/writer_test_util.h"

namespace ferni::fernihttp::reverseproxy {
namespace {

// A pool of upstreams with their own host records (not in the shared pool).
struct Pool {
  std::vector<std::unique_ptr<Upstream>> owned;
  UpstreamPool pool;
  explicit Pool(std::vector<std::string> dials) {
    for (std::string& d : dials) {
      auto u = std::make_unique<Upstream>();
      u->Dial = std::move(d);
      u->host = std::make_shared<Host>();
      pool.push_back(u.get());
      owned.push_back(std::move(u));
    }
  }
  Upstream& operator[](size_t i) { return *owned[i]; }
};

struct Fixture {
  lib::http::Request req;
  testing::FakeWriter w;
};

std::map<std::string, int> tally(Selector& s, Pool& p, Fixture& f, int n) {
  std::map<std::string, int> out;
  for (int i = 0; i < n; ++i) {
    Upstream* u = s.Select(p.pool, f.req, f.w);
    out[u ? u->Dial : "none"]++;
  }
  return out;
}

TEST(SelectionPolicies, RandomAndLeastConnSkipUnavailable) {
  Pool p({"a:1", "b:1", "c:1"});
  p[1].unhealthy = 1;
  Fixture f;
  RandomSelection random;
  std::map<std::string, int> got = tally(random, p, f, 300);
  EXPECT_EQ(got.count("b:1"), 0u);
  EXPECT_GT(got["a:1"], 50);
  EXPECT_GT(got["c:1"], 50);

  LeastConnSelection least;
  p[0].host->countRequest(3);
  p[2].host->countRequest(1);
  EXPECT_EQ(tally(least, p, f, 20), (std::map<std::string, int>{{"c:1", 20}}));
  p[0].unhealthy = 1;
  p[2].unhealthy = 1;
  EXPECT_EQ(least.Select(p.pool, f.req, f.w), nullptr);
  EXPECT_EQ(random.Select(p.pool, f.req, f.w), nullptr);
}

TEST(SelectionPolicies, RoundRobinStartsAtSecondAndSkipsFull) {
  Pool p({"a:1", "b:1", "c:1"});
  Fixture f;
  RoundRobinSelection rr;
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(rr.Select(p.pool, f.req, f.w)->Dial);
  EXPECT_EQ(order, (std::vector<std::string>{"b:1", "c:1", "a:1", "b:1"}));
  // A full upstream (max_requests reached) is passed over, though healthy.
  p[2].MaxRequests = 2;
  p[2].host->countRequest(2);
  EXPECT_TRUE(p[2].Healthy());
  EXPECT_FALSE(p[2].Available());
  EXPECT_EQ(rr.Select(p.pool, f.req, f.w)->Dial, "a:1");
  EXPECT_EQ(rr.Select(p.pool, f.req, f.w)->Dial, "b:1");
  Pool empty({});
  EXPECT_EQ(rr.Select(empty.pool, f.req, f.w), nullptr);
}

TEST(SelectionPolicies, First) {
  Pool p({"a:1", "b:1"});
  Fixture f;
  FirstSelection first;
  EXPECT_EQ(first.Select(p.pool, f.req, f.w)->Dial, "a:1");
  p[0].unhealthy = 1;
  EXPECT_EQ(first.Select(p.pool, f.req, f.w)->Dial, "b:1");
}

TEST(SelectionPolicies, WeightedRoundRobin) {
  Context ctx;
  Fixture f;
  {
    Pool p({"a:1", "b:1"});
    WeightedRoundRobinSelection w;
    w.Weights = {3, 1};
    ASSERT_FALSE(w.Provision(ctx));
    ASSERT_FALSE(w.Validate());
    std::string seq;
    for (int i = 0; i < 8; ++i) seq += w.Select(p.pool, f.req, f.w)->Dial[0];
    EXPECT_EQ(seq, "aabaaaba");  // counter starts at 1: picks 1,2,3,0,...
  }
  {
    // The unavailable upstream's share goes where the index lands.
    Pool p({"a:1", "b:1", "c:1"});
    p[1].unhealthy = 1;
    WeightedRoundRobinSelection w;
    w.Weights = {1, 1, 2};
    ASSERT_FALSE(w.Provision(ctx));
    std::map<std::string, int> got = tally(w, p, f, 400);
    EXPECT_EQ(got["a:1"], 300);
    EXPECT_EQ(got["c:1"], 100);
  }
  WeightedRoundRobinSelection zero;
  zero.Weights = {0, 0};
  ASSERT_FALSE(zero.Provision(ctx));
  EXPECT_EQ(zero.Validate().message(), "weighted_round_robin requires at least one upstream with a positive weight");
  WeightedRoundRobinSelection negative;
  negative.Weights = {2, -1};
  ASSERT_FALSE(negative.Provision(ctx));
  EXPECT_EQ(negative.Validate().message(), "weight of an upstream cannot be negative");
}

TEST(SelectionPolicies, RandomChooseTakesTheLeastLoaded) {
  Context ctx;
  Fixture f;
  Pool p({"a:1", "b:1"});
  p[0].host->countRequest(5);
  p[1].host->countRequest(1);
  RandomChoiceSelection rc;
  ASSERT_FALSE(rc.Provision(ctx));
  EXPECT_EQ(rc.Choose, 2);
  EXPECT_EQ(tally(rc, p, f, 20), (std::map<std::string, int>{{"b:1", 20}}));
  RandomChoiceSelection one;
  one.Choose = 1;
  EXPECT_EQ(one.Validate().message(), "choose must be at least 2");
}

TEST(SelectionPolicies, HashPoliciesAreStableAndMoveOnlyLostKeys) {
  Pool p({"a:1", "b:1", "c:1", "d:1"});
  Fixture f;
  URIHashSelection uri;
  std::map<std::string, std::string> before;
  for (int i = 0; i < 40; ++i) {
    f.req.request_uri = "/item/" + std::to_string(i);
    before[f.req.request_uri] = uri.Select(p.pool, f.req, f.w)->Dial;
    EXPECT_EQ(uri.Select(p.pool, f.req, f.w)->Dial, before[f.req.request_uri]);
  }
  p[1].unhealthy = 1;
  for (const auto& [key, dial] : before) {
    f.req.request_uri = key;
    const std::string now = uri.Select(p.pool, f.req, f.w)->Dial;
    if (dial != "b:1") {
      EXPECT_EQ(now, dial) << key;
    }
    EXPECT_NE(now, "b:1");
  }
  // The winner is the greatest hash of dial text followed by the key.
  std::string want;
  uint64_t best = 0;
  for (Upstream* u : p.pool) {
    if (!u->Available()) continue;
    const uint64_t h = hashKey(u->Dial + "203.0.113.9");
    if (h > best) best = h, want = u->Dial;
  }
  IPHashSelection ip;
  f.req.remote_addr = "203.0.113.9:4411";
  EXPECT_EQ(ip.Select(p.pool, f.req, f.w)->Dial, want);
  f.req.remote_addr = "203.0.113.9";  // does not split: used whole
  EXPECT_EQ(ip.Select(p.pool, f.req, f.w)->Dial, want);
}

TEST(SelectionPolicies, ClientIPHashReadsTheResolvedClient) {
  Pool p({"a:1", "b:1", "c:1"});
  Fixture f;
  RequestStateHandle state(f.req);
  SetVar(f.req, "client_ip", "198.51.100.4");
  ClientIPHashSelection cip;
  IPHashSelection ip;
  lib::http::Request other;
  other.remote_addr = "198.51.100.4:1";
  EXPECT_EQ(cip.Select(p.pool, f.req, f.w)->Dial, ip.Select(p.pool, other, f.w)->Dial);
}

TEST(SelectionPolicies, QueryAndHeaderFallBackWithoutAKey) {
  Context ctx;
  Pool p({"a:1", "b:1", "c:1"});
  Fixture f;
  QueryHashSelection q;
  EXPECT_EQ(q.Provision(ctx).message(), "query key is required");
  q.Key = "user";
  q.FallbackRaw = lib::json::RawJSON(R"({"policy":"first"})");
  ASSERT_FALSE(q.Provision(ctx));
  f.req.url.raw_query = "x=1";
  EXPECT_EQ(q.Select(p.pool, f.req, f.w)->Dial, "a:1");  // fallback: first
  f.req.url.raw_query = "user=alice&user=bob";
  EXPECT_EQ(q.Select(p.pool, f.req, f.w), hostByHashing(p.pool, "alice,bob"));

  HeaderHashSelection h;
  EXPECT_EQ(h.Provision(ctx).message(), "header field is required");
  h.Field = "X-Tenant";
  ASSERT_FALSE(h.Provision(ctx));  // random fallback
  f.req.header.Set("x-tenant", "t1");
  EXPECT_EQ(h.Select(p.pool, f.req, f.w), hostByHashing(p.pool, "t1"));
  HeaderHashSelection host;
  host.Field = "Host";
  ASSERT_FALSE(host.Provision(ctx));
  f.req.host = "example.com";
  EXPECT_EQ(host.Select(p.pool, f.req, f.w), hostByHashing(p.pool, "example.com"));
}

TEST(SelectionPolicies, CookieStickinessAndSetCookie) {
  Context ctx;
  Pool p({"a:1", "b:1"});
  CookieHashSelection c;
  c.Secret = "s3cret";
  c.MaxAge = lib::kSecond * 90 + lib::kMillisecond * 500;
  c.FallbackRaw = lib::json::RawJSON(R"({"policy":"first"})");
  ASSERT_FALSE(c.Provision(ctx));
  EXPECT_EQ(c.Name, "lb");

  Fixture f;
  Upstream* first = c.Select(p.pool, f.req, f.w);
  ASSERT_EQ(first, &p[0]);
  const std::string digestA = *hashCookie("s3cret", "a:1");
  EXPECT_EQ(digestA.size(), 64u);
  EXPECT_EQ(f.w.header.Get("Set-Cookie"), "lb=" + digestA + "; Path=/; Max-Age=90; HttpOnly; SameSite=Lax");

  // A cookie naming b sticks to b.
  Fixture g;
  g.req.header.Set("Cookie", "other=1; lb=" + *hashCookie("s3cret", "b:1"));
  EXPECT_EQ(c.Select(p.pool, g.req, g.w), &p[1]);
  // When b goes away, the fallback moves the client and hands a new cookie.
  p[1].unhealthy = 1;
  Fixture h;
  h.req.header.Set("Cookie", "lb=" + *hashCookie("s3cret", "b:1"));
  EXPECT_EQ(c.Select(p.pool, h.req, h.w), &p[0]);
  EXPECT_EQ(h.w.header.Get("Set-Cookie").substr(0, 67), "lb=" + digestA);
  // HMAC-SHA256 with an empty key is well defined.
  EXPECT_EQ(*hashCookie("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy
