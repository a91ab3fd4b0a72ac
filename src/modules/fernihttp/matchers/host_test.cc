/*
 * Tests host matching from name conversion through single matches to lists long enough to be
 * bisected. A helper provisions a matcher or throws, and HostRequest supplies a request whose
 * replacer knows one placeholder. The large-list test works on both sides of the length limit,
 * since the two search paths must give the same answers. JSON and configuration parsing come last,
 * without provisioning.
 */
#include "modules/fernihttp/matchers/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using fernihttp::testing::JSONOf;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::Tokens;

MatchHost provisioned(std::vector<std::string> hosts) {
  MatchHost m;
  m.hosts = std::move(hosts);
  Context ctx;
  // Throws rather than recording a failure, since a list that was converted only in part would
  // make the later expectations meaningless.
  if (lib::Error err = m.Provision(ctx)) throw std::runtime_error(err.message());
  return m;
}

// A request for host with state, its replacer holding "site".
struct HostRequest {
  // Members are initialised in declaration order, so r has to be declared before st, which is
  // built from it.
  explicit HostRequest(std::string_view host) : r(MakeRequest("GET", "/")), st(r) {
    r.host = std::string(host);
    GetReplacer(r)->Set("site", std::string("shop"));
  }
  lib::http::Request r;
  RequestStateHandle st;
};

TEST(MatchHost, ProvisionConvertsAndRejectsRepeats) {
  struct Case {
    std::vector<std::string> hosts;
    std::string want;  // the JSON after provisioning, or the error
  };
  // Repeats are found on the lower-cased ASCII form, but the message quotes the name as written,
  // with both indexes counted from zero.
  const Case cases[] = {
      // Exact names are lower-cased; names with "*" or placeholders keep their case.
      {{"Example.COM", "*.Example.com", "{site}.Example.com"},
       R"(["example.com","*.Example.com","{site}.Example.com"])"},
      {{"B\u00fccher.Example", "*.B\u00fccher.example"}, R"(["xn--bcher-kva.example","*.xn--Bcher-kva.example"])"},
      {{"a.com", "b.com", "A.com"}, "host at index 0 is repeated at index 2: A.com"},
      {{"*.A.com", "*.a.COM"}, "host at index 0 is repeated at index 1: *.a.COM"},
      {{"xn--bcher-kva.example", "b\u00fccher.example"}, "host at index 0 is repeated at index 1: b\u00fccher.example"},
      {{"ok.com", "bad\xff.com"},
       "converting hostname 'bad\xff.com' to ASCII: punycode: invalid UTF-8 in label \"bad\\xff\""},
  };
  for (const Case& c : cases) {
    MatchHost m;
    // Provision rewrites hosts in place, so it works on a copy of the case's list.
    m.hosts = c.hosts;
    Context ctx;
    lib::Error err = m.Provision(ctx);
    EXPECT_EQ(err ? err.message() : JSONOf(m), c.want);
  }
}

TEST(MatchHost, Matching) {
  struct Case {
    std::vector<std::string> hosts;
    std::string host;
    bool want;
  };
  // A configured "[::1]" matches neither request form, because the brackets are taken off the
  // request's host but not off the entry. "{no.such}" expands to nothing and so equals an empty
  // host.
  const Case cases[] = {
      {{"example.com"}, "EXAMPLE.com", true},
      {{"Example.com"}, "example.com:8080", true},
      {{"example.com"}, "example.org", false},
      {{"example.com"}, "example.com.", false},
      {{"other.com", "example.com"}, "example.com", true},
      // One "*" is one whole label; the label counts must agree.
      {{"*.example.com"}, "shop.EXAMPLE.com", true},
      {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, "a.b.example.com", false},
      {{"*.*.example.com"}, "a.b.example.com", true},
      {{"*.*.example.com"}, "b.example.com", false},
      // "*" among other characters is literal.
      {{"a*.example.com"}, "ab.example.com", false},
      {{"a*.example.com"}, "a*.example.com", true},
      // IPv6 literals: brackets and port removed from the request only.
      {{"::1"}, "[::1]", true},
      {{"::1"}, "[::1]:443", true},
      {{"[::1]"}, "[::1]", false},
      {{"[::1]"}, "[::1]:443", false},
      {{"127.0.0.1"}, "127.0.0.1:80", true},
      // Names with non-ASCII labels meet their ASCII form.
      {{"b\u00fccher.example"}, "xn--bcher-kva.example", true},
      {{"*.b\u00fccher.example"}, "www.xn--BCHER-kva.example:443", true},
      // Placeholders come from the request's replacer; unknown ones are empty.
      {{"{site}.example.com"}, "SHOP.example.com", true},
      {{"*.{site}.com"}, "www.shop.com", true},
      {{"{site}.example.com"}, "blog.example.com", false},
      {{"{no.such}"}, "example.com", false},
      {{"{no.such}"}, "", true},
      {{}, "example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(lib::Sprintf("%v against %q", c.hosts, c.host));
    MatchHost m = provisioned(c.hosts);
    HostRequest req(c.host);
    lib::Result<bool> got = m.MatchWithError(req.r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(m.Match(req.r), c.want);
  }
}

TEST(MatchHost, LargeListsAreBisected) {
  // 101 exact names, written in upper case: each is found.
  std::vector<std::string> names;
  // 101 is one more than kLargeList, the shortest length that takes the sorted path.
  for (int i = 0; i < 101; ++i) names.push_back(lib::Sprintf("HOST-%03d.example", i));
  MatchHost large = provisioned(names);
  for (int i = 0; i < 101; ++i) {
    // Mixed case and a port on the request, against names stored in lower case:
    // "host-007.Example:8443" has to find "host-007.example".
    HostRequest req(lib::Sprintf("host-%03d.Example:8443", i));
    EXPECT_TRUE(large.Match(req.r)) << i;
  }
  // These probe the edges of the bisection. "host-101.example" and "zzz" sort after the last name,
  // so the search ends past the list. "host-.example" sorts before "host-000.example" because '.'
  // comes before '0', and the empty host comes before everything.
  for (const char* miss : {"host-101.example", "host-.example", "a.example", "zzz", ""}) {
    HostRequest req(miss);
    EXPECT_FALSE(large.Match(req.r)) << miss;
  }

  // 150 names with a wildcard and a placeholder among them: sorting puts
  // those two first, and they are still tried.
  names.clear();
  // Written in descending order, n147 down to n000, so that a sorted result can't come from the
  // input order.
  for (int i = 0; i < 148; ++i) names.push_back(lib::Sprintf("n%03d.example", 147 - i));
  names.insert(names.begin() + 70, "*.wild.example");
  names.insert(names.begin() + 20, "{site}.example");
  MatchHost mixed = provisioned(names);
  ASSERT_EQ(mixed.hosts.size(), 150u);
  // '*' sorts before '{' in byte order, which fixes the order of the two inexact entries; n000 is
  // the first exact one.
  EXPECT_THAT(std::vector<std::string>(mixed.hosts.begin(), mixed.hosts.begin() + 3),
              ::testing::ElementsAre("*.wild.example", "{site}.example", "n000.example"));
  EXPECT_TRUE(std::is_sorted(mixed.hosts.begin() + 2, mixed.hosts.end()));
  // Covers the wildcard, the placeholder with site set to "shop", the first and last exact names,
  // and one from the middle.
  for (const char* hit : {"any.wild.example", "shop.example", "n000.example", "N147.example", "n073.example"}) {
    HostRequest req(hit);
    EXPECT_TRUE(mixed.Match(req.r)) << hit;
  }
  // "wild.example" lacks the label that "*" needs, "blog" is not the value of site, and n148 is
  // one past the last name.
  for (const char* miss : {"wild.example", "blog.example", "n148.example"}) {
    HostRequest req(miss);
    EXPECT_FALSE(mixed.Match(req.r)) << miss;
  }

  // 100 names are walked in the order written.
  names.resize(100);
  // names itself was never sorted, as provisioned takes its list by value. 100 is not above the
  // limit, so n147 stays in front.
  EXPECT_EQ(provisioned(names).hosts.front(), "n147.example");
}

TEST(MatchHost, JSONAndVoviridod) {
  MatchHost m;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"(["a.com","B.com"])", m));
  EXPECT_EQ(JSONOf(m), R"(["a.com","B.com"])");
  // A lone string is refused: the JSON form has to be a list.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"("a.com")", m));
  EXPECT_TRUE(GetModule("http.matchers.host").ok());

  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  const Case cases[] = {
      {"host a.com b.com\nhost c.com", R"(["a.com","b.com","c.com"])"},
      {"host a.com {\n  b.com\n}", "malformed host matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = Tokens(c.text);
    MatchHost parsed;
    lib::Error err = parsed.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : JSONOf(parsed), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
