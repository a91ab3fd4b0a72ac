/*
 * Runs the connection policy functions on policies written as JSON text and compares results as
 * JSON text or error messages. Two helpers convert in each direction, so a table case can state
 * its input and its outcome as plain strings. The larger tests are tables walked by one loop, and
 * the smaller ones call a function directly and inspect the objects it leaves. Because the
 * comparison is textual, a setting that is absent differs from one that is present but empty.
 */
#include "ferniconfig/httpfernifile/connection_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using fernitls::ConnectionPolicies;
using fernitls::ConnectionPolicy;

// A case with malformed JSON throws here, so a typing mistake fails the test instead of yielding a
// half-filled policy.
std::shared_ptr<ConnectionPolicy> policy(std::string_view json) {
  auto p = std::make_shared<ConnectionPolicy>();
  if (Error err = lib::json::Unmarshal(json, *p)) throw std::runtime_error(err.message());
  return p;
}

std::string json(const ConnectionPolicies& policies) {
  std::string out = "[";
  for (const auto& p : policies) {
    // The string starts as "[", so a length above one means a policy has already been written and
    // a comma is due.
    if (out.size() > 1) out += ",";
    out += *lib::json::Marshal(*p);
  }
  return out + "]";
}

TEST(ConsolidateConnPolicies, MergesAndOrders) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // the policies, or the error
  };
  // In the conflict cases the earlier policy's value is printed first, because the scan at
  // position 0 meets the later one as its partner. Cases without a "match" member rely on two
  // empty matcher sets being equal, which sends them to the same merge as equal SNI lists.
  const Case cases[] = {
      // Catch-all last; neighbours differing only in SNI become one.
      {{R"({"default_sni":"x"})", R"({"match":{"sni":["a.example"]}})", R"({"match":{"sni":["b.example"]}})"},
       R"([{"match":{"sni":["a.example","b.example"]}},{"default_sni":"x"}])"},
      {{R"({"match":{"sni":["a.example"]},"alpn":["h2"]})", R"({"match":{"sni":["a.example"]},"alpn":["http/1.1"]})"},
       "two policies with same match criteria have conflicting ALPN: [h2] vs. [http/1.1]"},
      {{R"({"match":{"sni":["a.example"]},"alpn":["h2"]})", R"({"match":{"sni":["a.example"]},"protocol_min":"tls1.3"})"},
       R"([{"match":{"sni":["a.example"]},"alpn":["h2"],"protocol_min":"tls1.3"}])"},
      {{R"({"match":{"sni":["a"]},"certificate_selection":{"any_tag":["x","y"]}})",
        R"({"match":{"sni":["a"]},"certificate_selection":{"any_tag":["y","z"]}})"},
       R"([{"match":{"sni":["a"]},"certificate_selection":{"any_tag":["x","y","z"]}}])"},
      {{R"({"match":{"sni":["a"]},"certificate_selection":{"subject_organization":["O1"]}})",
        R"({"match":{"sni":["a"]},"certificate_selection":{"subject_organization":["O2"]}})"},
       R"(two policies with same match criteria have conflicting cert selections: {"subject_organization":["O1"]} vs. {"subject_organization":["O2"]})"},
      {{R"({"match":{"sni":["a"]},"curves":["x25519"]})", R"({"match":{"sni":["a"]},"curves":["secp256r1"]})"},
       "two policies with same match criteria have conflicting curves: [x25519] vs. [secp256r1]"},
      {{R"({"match":{"sni":["a"]},"cipher_suites":["A"]})", R"({"match":{"sni":["a"]},"cipher_suites":["B"]})"},
       "two policies with same match criteria have conflicting cipher suites: [A] vs. [B]"},
      {{R"({"match":{"sni":["a"]},"client_authentication":{"mode":"require"}})",
        R"({"match":{"sni":["a"]},"client_authentication":{"mode":"request"}})"},
       R"(two policies with same match criteria have conflicting client auth configuration: {"mode":"require"} vs. {"mode":"request"})"},
      {{R"({"default_sni":"a"})", R"({"default_sni":"b"})"},
       "two policies with same match criteria have conflicting default SNI: a vs. b"},
      {{R"({"fallback_sni":"a"})", R"({"fallback_sni":"b"})"},
       "two policies with same match criteria have conflicting fallback SNI: a vs. b"},
      {{R"({"protocol_min":"tls1.2"})", R"({"protocol_min":"tls1.3"})"},
       "two policies with same match criteria have conflicting min protocol: tls1.2 vs. tls1.3"},
      {{R"({"protocol_max":"tls1.2"})", R"({"protocol_max":"tls1.3"})"},
       "two policies with same match criteria have conflicting max protocol: tls1.2 vs. tls1.3"},
      // Duplicates go.
      {{R"({"match":{"sni":["a"]},"alpn":["h2"]})", R"({"match":{"sni":["a"]},"alpn":["h2"]})"},
       R"([{"match":{"sni":["a"]},"alpn":["h2"]}])"},
      // Same SNI list but other settings: merged by equal matchers; policies
      // only SNI-combined when their settings agree.
      {{R"({"match":{"sni":["a"]}})", R"({"match":{"sni":["b"]},"alpn":["h2"]})", R"({"match":{"sni":["c"]}})"},
       R"([{"match":{"sni":["a"]}},{"match":{"sni":["b"]},"alpn":["h2"]},{"match":{"sni":["c"]}}])"},
      // Drop and the secrets log of the merged policy are not carried over.
      {{R"({"default_sni":"a"})", R"({"drop":true})"}, R"([{"default_sni":"a"}])"},
  };
  for (const Case& c : cases) {
    ConnectionPolicies in;
    // Policies are decoded anew for each case, since consolidation edits the objects it receives.
    for (const std::string& p : c.in) in.push_back(policy(p));
    Result<ConnectionPolicies> got = consolidateConnPolicies(in);
    EXPECT_EQ(got ? json(*got) : got.error().message(), c.want);
  }
}

TEST(DetectConflictingSchemes, OneServerServesOneScheme) {
  // These strings own their text, while SchemeCheckAddress holds only views into it. The table
  // outlives the loop, so the views built from it stay valid.
  struct Addr {
    std::string original, scheme, host, port;
  };
  struct Case {
    std::vector<Addr> addresses;
    size_t policies;
    std::string want;
  };
  // The loop passes empty options, so 80 and 443 are the known ports. The listen address stays
  // :8080 even for sites on 80 or 9000, because it appears in messages and plays no part in the
  // decision.
  const Case cases[] = {
      {{{"a.example:80", "", "a.example", "80"}, {":80", "", "", "80"}}, 0, ""},
      {{{"http://a.example:8080", "http", "a.example", "8080"}, {"https://b.example:8080", "https", "b.example", "8080"}},
       0,
       "server listening on [:8080] is configured for HTTP and cannot natively multiplex HTTP and HTTPS: "
       "https://b.example:8080"},
      {{{"https://b.example:8080", "https", "b.example", "8080"}, {"http://a.example:8080", "http", "a.example", "8080"}},
       0,
       "server listening on [:8080] is configured for HTTPS and cannot natively multiplex HTTP and HTTPS: "
       "http://a.example:8080"},
      {{{"https://a.example:8080", "https", "a.example", "8080"}, {":8080", "", "", "8080"}},
       0,
       "server listening on [:8080] is configured for HTTPS and cannot natively multiplex HTTP and HTTPS: :8080 "
       "(try specifying https:// in the address)"},
      // A port that is neither the HTTP nor the HTTPS port: HTTP without
      // policies, HTTPS with them.
      {{{":8080", "", "", "8080"}}, 0, ""},
      {{{":8080", "", "", "8080"}, {"a.example:8080", "", "a.example", "8080"}}, 1, ""},
      {{{"a.example:80", "", "a.example", "80"}}, 1,
       "server listening on [:8080] is HTTP, but attempts to configure TLS connection policies"},
      // A host without scheme on another port tells nothing.
      {{{"a.example:9000", "", "a.example", "9000"}, {"http://b.example:9000", "http", "b.example", "9000"}}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<SchemeCheckAddress> addrs;
    for (const Addr& a : c.addresses) addrs.push_back({a.original, a.scheme, a.host, a.port});
    // An error converts to true when set, so a case that wants "" asserts that the check passed.
    Error err = detectConflictingSchemesIn({":8080"}, c.policies, addrs, Options{});
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  // The ports come from the options when set.
  std::vector<SchemeCheckAddress> addrs = {{"a.example:8080", "", "a.example", "8080"}};
  // With the default ports this address and its one policy would count as HTTPS and pass. Making
  // 8080 the HTTP port turns the same input into a plain HTTP site with a policy, which is
  // refused.
  Options options{{"http_port", 8080}};
  EXPECT_EQ(detectConflictingSchemesIn({":8080"}, 1, addrs, options).message(),
            "server listening on [:8080] is HTTP, but attempts to configure TLS connection policies");
}

TEST(CloneConnectionPolicy, SharesNothing) {
  // The empty "alpn" list is there on purpose: absent and empty encode differently, so the
  // comparison below also proves that the copy keeps an empty list.
  auto original = policy(R"({"match":{"sni":["a"]},"alpn":[],"client_authentication":{"mode":"require"}})");
  Result<std::shared_ptr<ConnectionPolicy>> clone = cloneConnectionPolicy(*original);
  // A fatal assertion is needed, as the following lines dereference the result.
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(*lib::json::Marshal(**clone), *lib::json::Marshal(*original));
  (*clone)->client_authentication->mode = "request";
  (*clone)->match_raw.clear();
  // The clone was changed in a nested record and in its matcher map. Both are read back from the
  // original to show that neither is shared.
  EXPECT_EQ(original->client_authentication->mode, "require");
  EXPECT_EQ(original->match_raw.size(), 1u);
}

TEST(SniNames, ReadsOrWarns) {
  std::vector<Warning> warnings;
  // No "sni" matcher is an ordinary case: no names and no warning. The count of exactly one
  // further down confirms that neither this call nor the next added any.
  EXPECT_FALSE(sniNames(*policy("{}"), "", &warnings));
  EXPECT_EQ(sniNames(*policy(R"({"match":{"sni":["a","b"]}})"), "", &warnings),
            (std::vector<std::string>{"a", "b"}));
  // The matcher is set by hand to an object where a list of names is expected, which makes the
  // decoding step itself fail.
  auto bad = std::make_shared<ConnectionPolicy>();
  bad->match_raw["sni"] = lib::json::RawJSON(R"({"not":"a list"})");
  // The context ends in a blank because the message format puts none between it and the following
  // word.
  EXPECT_FALSE(sniNames(*bad, "of existing connection policy ", &warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with(
      "decoding sni matcher of existing connection policy while checking wildcard coverage: "))
      << warnings[0].message;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
