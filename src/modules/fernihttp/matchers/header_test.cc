/*
 * Pins down how header rules treat absent, present and empty fields, first through whole requests
 * and then through the free functions beneath the matcher. The request tests decode a rule set
 * from JSON and match it directly, with no provisioning step. The direct calls to matchHeaders and
 * getHeaderFieldVals vary the host, the transfer encodings and the replacer one at a time, which a
 * full request can't do. The last test covers the JSON form and the configuration syntax.
 */
#include "modules/fernihttp/matchers/header.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

TEST(MatchHeader, Matching) {
  using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string what;
    std::string json;
    // An initializer_list doesn't own its elements: the arrays behind it live as long as the cases
    // table, so a Case must not be copied out to outlive it.
    Fields fields;
    bool want;
  };
  // A rule has three forms: null wants the field absent, an empty list wants it present with any
  // value, and a filled list wants one actual value to fit one wanted value.
  const Case cases[] = {
      {"no rules", "{}", {}, true},
      {"null: absent", R"({"X-A":null})", {}, true},
      {"null: present", R"({"X-A":null})", {{"X-A", ""}}, false},
      {"empty list: present, even empty", R"({"X-A":[]})", {{"X-A", ""}}, true},
      {"empty list: absent", R"({"X-A":[]})", {}, false},
      {"values: absent", R"({"X-A":["v"]})", {}, false},
      {"exact", R"({"X-A":["Foo"]})", {{"X-A", "Foo"}}, true},
      {"exact is case-sensitive", R"({"X-A":["Foo"]})", {{"X-A", "foo"}}, false},
      {"field name in any case", R"({"x-a":["v"]})", {{"X-A", "v"}}, true},
      {"star", R"({"X-A":["*"]})", {{"X-A", ""}}, true},
      {"prefix", R"({"Content-Type":["text/*"]})", {{"Content-Type", "text/html"}}, true},
      {"suffix", R"({"Content-Type":["*/json"]})", {{"Content-Type", "application/json"}}, true},
      {"substring", R"({"Content-Type":["*json*"]})", {{"Content-Type", "application/json; charset=utf-8"}}, true},
      {"substring miss", R"({"Content-Type":["*xml*"]})", {{"Content-Type", "application/json"}}, false},
      {"inner star is literal", R"({"X-A":["a*b"]})", {{"X-A", "axb"}}, false},
      {"inner star matches itself", R"({"X-A":["a*b"]})", {{"X-A", "a*b"}}, true},
      {"any actual value", R"({"X-A":["2"]})", {{"X-A", "1"}, {"X-A", "2"}}, true},
      {"any wanted value", R"({"X-A":["1","2"]})", {{"X-A", "2"}}, true},
      {"every field required", R"({"X-A":["1"],"X-B":["2"]})", {{"X-A", "1"}}, false},
      {"every field there", R"({"X-A":["1"],"X-B":["2"]})", {{"X-A", "1"}, {"X-B", "2"}}, true},
      {"Host is the request's host", R"({"Host":["*.com"]})", {}, true},
      {"Host null fails", R"({"host":null})", {}, false},
      {"placeholders in values", R"({"X-M":["{http.request.method}"]})", {{"X-M", "GET"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MatchHeader m = decoded<MatchHeader>(c.json);
    TestRequest req("/", c.fields);
    // Both entry points run on the same request and must agree, so a match must not change what
    // the next one sees.
    lib::Result<bool> got = m.MatchWithError(req.r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(m.Match(req.r), c.want);
  }
}

TEST(MatchHeader, TransferEncodingAndHost) {
  TestRequest chunked("/");
  // The encoding is set on the request's own member, not among its header fields, so the rule has
  // to look there.
  chunked.r.transfer_encoding = {"chunked"};
  EXPECT_TRUE(decoded<MatchHeader>(R"({"Transfer-Encoding":["chunked"]})").Match(chunked.r));
  TestRequest identity("/");
  EXPECT_TRUE(decoded<MatchHeader>(R"({"Transfer-Encoding":null})").Match(identity.r));

  // With a fallback list that is present but empty (as response matching
  // passes it), Transfer-Encoding counts as present without values.
  const lib::http::Header none;
  const std::vector<std::string> empty;
  auto rules = [](std::string_view json) { return decoded<MatchHeader>(json).fields; };
  // A non-null pointer to an empty list differs from a null pointer: the field exists, so the null
  // rule fails and the empty-list rule passes, but there is no value for "gzip" to meet.
  EXPECT_FALSE(matchHeaders(none, rules(R"({"Transfer-Encoding":null})"), "", &empty, nullptr));
  EXPECT_TRUE(matchHeaders(none, rules(R"({"Transfer-Encoding":[]})"), "", &empty, nullptr));
  EXPECT_FALSE(matchHeaders(none, rules(R"({"Transfer-Encoding":["gzip"]})"), "", &empty, nullptr));
  // No host: a Host rule reads the header instead.
  const lib::http::Header with_host{{"Host", "a.example"}};
  EXPECT_TRUE(matchHeaders(with_host, rules(R"({"Host":["a.*"]})"), "", nullptr, nullptr));
  // A non-empty host argument wins over the Host header: a.* is held against b.example, although
  // the header says a.example.
  EXPECT_FALSE(matchHeaders(with_host, rules(R"({"Host":["a.*"]})"), "b.example", nullptr, nullptr));
  // Without a replacer, placeholders are compared as written.
  const lib::http::Header braces{{"X-A", "{x}"}};
  EXPECT_TRUE(matchHeaders(braces, rules(R"({"X-A":["{x}"]})"), "", nullptr, nullptr));

  // The host argument comes back as given, port included; with a blank one the header's value is
  // returned. The name is recognised in either letter case.
  EXPECT_EQ(getHeaderFieldVals(with_host, "host", "h:80", nullptr), std::vector<std::string_view>{"h:80"});
  EXPECT_EQ(getHeaderFieldVals(with_host, "HOST", "", nullptr), std::vector<std::string_view>{"a.example"});
  // nullopt means the field is absent, while an empty vector means present without values. The
  // null and empty-list rules rely on that difference.
  EXPECT_EQ(getHeaderFieldVals(none, "X-A", "", nullptr), std::nullopt);
  EXPECT_EQ(getHeaderFieldVals(none, "transfer-encoding", "", &empty), std::vector<std::string_view>{});
}

TEST(MatchHeader, JSONAndVoviridod) {
  // null and [] must survive the round trip as distinct values, since they ask for opposite
  // things.
  EXPECT_EQ(testing::JSONOf(decoded<MatchHeader>(R"({"X-B":null,"X-A":[],"X-C":["v"]})")),
            R"({"X-A":[],"X-B":null,"X-C":["v"]})");
  MatchHeader bad;
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"X-A":"v"})", bad));
  EXPECT_TRUE(GetModule("http.matchers.header").ok());

  struct Case {
    std::string text, want;
  };
  // Repeated lines for one field gather their values under the first spelling, so X-A and x-a give
  // one entry. A later "!" line drops the values gathered before it, and a later value replaces an
  // earlier null.
  const Case cases[] = {
      {"header X-A a\nheader x-a b", R"({"X-A":["a","b"]})"},
      {"header !x-b", R"({"x-b":null})"},
      {"header X-A a\nheader !X-A", R"({"X-A":null})"},
      {"header !X-A\nheader X-A a", R"({"X-A":["a"]})"},
      {"header", "malformed header matcher: expected field, at Testfile:1"},
      {"header !", "malformed header matcher: must have field name following ! character, at Testfile:1"},
      {"header !X-A v", "malformed header matcher: null matching headers cannot have a field value, at Testfile:1"},
      {"header X-A", "malformed header matcher: expected both field and value, at Testfile:1"},
      {"header X-A v {\n  x\n}", "malformed header matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    MatchHeader m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
