/*
 * Exercises the negating matcher with real nested matchers and with small test modules for
 * failures the real ones do not produce. The test modules register themselves under http.matchers,
 * so JSON and configuration text can name them like any other matcher. Matching tests go from JSON
 * through Provision to a request, whereas the configuration tests stop at the raw JSON the reader
 * produces. Errors are therefore checked at each stage: reading, loading and matching.
 */
#include "modules/fernihttp/matchers/not.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/matcher_set.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using fernihttp::testing::JSONOf;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::Tokens;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stand-in matchers for the paths that the real ones never take.

// Always fails.
class FailingMatcher final : public Module, public RequestMatcherWithError {
 public:
  lib::Error UnmarshalJSON(std::string_view) { return {}; }
  void MarshalJSON(std::string& out) const { out += "{}"; }
  ModuleInfo FerniModule() const override { return MakeModuleInfo<FailingMatcher>("http.matchers.test_failing"); }
  // The fixed text lets the tests recognize this error after it has passed through one or more
  // negations.
  lib::Result<bool> MatchWithError(lib::http::Request&) override { return lib::Error("boom"); }
};
// It has no configuration reader, so it can be loaded from JSON, but "not test_failing" is refused
// as not being a Voviridod unmarshaler.
FERNI_REGISTER_MODULE(FailingMatcher);

// Offers only Match, and reports its failure the way such matchers do.
class PlainFailingMatcher final : public Module, public RequestMatcher {
 public:
  lib::Error UnmarshalJSON(std::string_view) { return {}; }
  void MarshalJSON(std::string& out) const { out += "{}"; }
  ModuleInfo FerniModule() const override {
    return MakeModuleInfo<PlainFailingMatcher>("http.matchers.test_plain_failing");
  }
  bool Match(lib::http::Request& r) override {
    // Match can only return a bool, so the error travels in the request variable "matchers.error".
    // The caller must look there, or this false would be negated into a match.
    SetVar(r, "matchers.error", PlaceholderValue(lib::Error("plain broke")));
    return false;
  }
};
FERNI_REGISTER_MODULE(PlainFailingMatcher);

// Reads a Voviridod line but matches nothing: not a matcher at all.
class NotAMatcher final : public Module, public ferniconfig::voviridod::Unmarshaler {
 public:
  lib::Error UnmarshalJSON(std::string_view) { return {}; }
  void MarshalJSON(std::string& out) const { out += "{}"; }
  ModuleInfo FerniModule() const override { return MakeModuleInfo<NotAMatcher>("http.matchers.test_not_a_matcher"); }
  // Reading succeeds, so the refusal the tests expect can only come from the check of the module's
  // type.
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser&) override { return {}; }
};
FERNI_REGISTER_MODULE(NotAMatcher);

// A matcher without a JSON form.
class NoJSONMatcher final : public Module, public RequestMatcher, public ferniconfig::voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override {
    // Built by hand with just an ID and a factory, as the class has no JSON hooks to offer.
    ModuleInfo info;
    info.ID = "http.matchers.test_no_json";
    info.New = [] { return std::make_shared<NoJSONMatcher>(); };
    return info;
  }
  bool Match(lib::http::Request&) override { return true; }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser&) override { return {}; }
};
FERNI_REGISTER_MODULE(NoJSONMatcher);

// Records the named matcher's name its reader was given.
class NameEcho final : public Module, public RequestMatcher, public ferniconfig::voviridod::Unmarshaler {
 public:
  // Starts as a value no reader supplies, so an empty name that was really passed in differs from
  // a reader that was never called.
  std::string name = "unset";
  lib::Error UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, name); }
  void MarshalJSON(std::string& out) const { out += lib::json::Marshal(name).value(); }
  ModuleInfo FerniModule() const override { return MakeModuleInfo<NameEcho>("http.matchers.test_name_echo"); }
  bool Match(lib::http::Request&) override { return true; }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override {
    while (d.Next()) {
      // The JSON form is this name as a plain string, which makes it visible in the expected text.
      name = d.GetContextString("matcher_name");
      (void)d.RemainingArgs();
    }
    return {};
  }
};
FERNI_REGISTER_MODULE(NameEcho);

// Holds a matcher that is ready to match, built from its JSON. Failures are thrown because ASSERT
// macros cannot be used in a constructor. gen is declared before m and so is destroyed after it,
// keeping the context that loaded the nested modules around for as long as they are in use.
struct Provisioned {
  explicit Provisioned(std::string_view json) {
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) throw std::runtime_error(err.message());
    if (lib::Error err = m.Provision(gen.ctx())) throw std::runtime_error(err.message());
  }
  fernihttp::testing::Generation gen;
  MatchNot m;
};

TEST(MatchNot, Matching) {
  struct Req {
    std::string method, host;
  };
  struct Case {
    std::string json;
    std::vector<std::pair<Req, bool>> requests;
  };
  // With GET and a.com in one set, a POST to a.com fails the set and so matches here. Split into
  // two sets, the same POST is excluded by the second one. The double negation is configured with
  // lower-case "get" but still finds GET, which shows that nested matchers are provisioned too, as
  // the method comparison is exact.
  const Case cases[] = {
      // One set: the request must fail any of its matchers.
      {R"([{"method":["GET"],"host":["a.com"]}])",
       {{{"GET", "a.com"}, false}, {{"POST", "a.com"}, true}, {{"GET", "b.com"}, true}}},
      // Two sets: neither may match.
      {R"([{"method":["GET"]},{"host":["a.com"]}])",
       {{{"GET", "b.com"}, false}, {{"POST", "a.com"}, false}, {{"POST", "b.com"}, true}}},
      {"[]", {{{"GET", "a.com"}, true}}},
      // A negated negation matches what the inner set matches.
      {R"([{"not":[{"method":["get"]}]}])", {{{"GET", "a.com"}, true}, {{"POST", "a.com"}, false}}},
  };
  for (const Case& c : cases) {
    Provisioned p(c.json);
    for (const auto& [q, want] : c.requests) {
      lib::http::Request r = MakeRequest(q.method, "/");
      // The host is set separately because the request is built from a method and a path only.
      r.host = q.host;
      lib::Result<bool> got = p.m.MatchWithError(r);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want) << c.json << " " << q.method << " " << q.host;
      EXPECT_EQ(p.m.Match(r), want);
    }
  }
}

TEST(MatchNot, PassesOnNestedErrors) {
  // In the second text the POST set does not match the GET request, so the walk goes on to the
  // failing set. In the third the error crosses two negations and must come out unchanged.
  for (const char* json : {R"([{"test_failing":{}}])", R"([{"method":["POST"]},{"test_plain_failing":{}}])",
                           R"([{"not":[{"test_failing":{}}]}])"}) {
    Provisioned p(json);
    lib::http::Request r = MakeRequest("GET", "/");
    RequestStateHandle st(r);
    lib::Result<bool> got = p.m.MatchWithError(r);
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_THAT(got.error().message(), ::testing::AnyOf("boom", "plain broke"));
    // Without an error channel the failure has to read as no match, not as the negation of one.
    EXPECT_FALSE(p.m.Match(r));
  }
  // A set that matches first ends the walk before a failing one.
  Provisioned p(R"([{"method":["GET"]},{"test_failing":{}}])");
  lib::http::Request r = MakeRequest("GET", "/");
  lib::Result<bool> got = p.m.MatchWithError(r);
  // Success proves that the second set was not run, since it would have returned "boom".
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(MatchNot, JSONAndProvisioning) {
  MatchNot m;
  // The sets must be given as a list; a single set on its own is refused.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"method":["GET"]})", m));
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"([{"method":["GET"]},{"host":["a.com"]}])", m));
  EXPECT_EQ(JSONOf(m), R"([{"method":["GET"]},{"host":["a.com"]}])");
  EXPECT_TRUE(GetModule("http.matchers.not").ok());

  fernihttp::testing::Generation gen;
  MatchNot unknown;
  // An unknown matcher name passes here, as names are only resolved when Provision loads the
  // modules.
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"([{"bogus":[]}])", unknown));
  EXPECT_THAT(unknown.Provision(gen.ctx()).message(), StartsWith("loading matcher sets: "));
  MatchNot not_a_matcher;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"([{"test_not_a_matcher":{}}])", not_a_matcher));
  const std::string err = not_a_matcher.Provision(gen.ctx()).message();
  // Loading itself succeeded, so this message lacks the "loading matcher sets" prefix; it comes
  // from the interface check that follows.
  EXPECT_THAT(err, StartsWith("module is not a request matcher: "));
  // Only part of the type name is compared, because the demangled form also carries the enclosing
  // namespaces.
  EXPECT_THAT(err, HasSubstr("NotAMatcher"));

  // Routes load it like any other matcher.
  RouteList routes = gen.Routes(R"([{"match":[{"not":[{"method":["GET"]}]}]}])");
  for (const auto& [method, want] : {std::pair{"POST", true}, std::pair{"GET", false}}) {
    lib::http::Request r = MakeRequest(method, "/");
    // The route's own matching calls the negation here, so GET, which the inner set matches, must
    // keep the route from matching.
    lib::Result<bool> got = routes[0].matcher_sets.AnyMatchWithError(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want) << method;
  }
}

TEST(MatchNot, Voviridod) {
  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  // Keys come out in alphabetical order, so host precedes method whatever the order of the lines.
  // Whether repeated lines add up depends on the matcher: methods accumulate, while for protocol
  // the last one stays. A "not" with nothing after it still adds a set, an empty one.
  const Case cases[] = {
      {"not method GET", R"([{"method":["GET"]}])"},
      {"not {\n  method GET\n  host a.com\n}", R"([{"host":["a.com"],"method":["GET"]}])"},
      // Lines of one kind reach their reader together.
      {"not {\n  method GET\n  host a.com\n  method POST\n}", R"([{"host":["a.com"],"method":["GET","POST"]}])"},
      {"not {\n  protocol http\n  protocol https\n}", R"([{"protocol":"https"}])"},
      // Each occurrence is a set of its own.
      {"not method GET\nnot host a.com", R"([{"method":["GET"]},{"host":["a.com"]}])"},
      {"not {\n  not method GET\n}", R"([{"not":[{"method":["GET"]}]}])"},
      {"not {\n  tls early_data\n}", R"([{"tls":{"handshake_complete":false}}])"},
      {"not", "[{}]"},
      // Inside a nested set there is no named matcher's name.
      {"not test_name_echo x", R"([{"test_name_echo":""}])"},
      // Errors: the position is the set's last token.
      {"not {\n  bogus x\n}",
       "getting matcher module 'bogus': module not registered: http.matchers.bogus, at Testfile:3"},
      {"not test_failing", "matcher module 'test_failing' is not a Voviridod unmarshaler, at Testfile:1"},
      {"not test_not_a_matcher", "matcher module 'test_not_a_matcher' is not a request matcher"},
      {"not {\n  method GET {\n    POST\n  }\n}", "malformed method matcher: blocks are not supported, at Testfile:3"},
      {"not protocol", "expected exactly one protocol, at Testfile:1"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = Tokens(c.text);
    // Given to every case so that the name echo row means something: the outer name is "named",
    // yet the nested reader must see an empty one.
    d.SetContext("matcher_name", std::string("named"));
    MatchNot m;
    lib::Error err = m.UnmarshalVoviridod(d);
    // The reader only fills the raw sets, so their JSON is the whole result and no Provision is
    // needed.
    EXPECT_EQ(err ? err.message() : JSONOf(m), c.want) << c.text;
  }

  // Kept out of the table because the message contains a type name and is compared in parts. The
  // module reads its line and is a matcher, so the failure comes from turning it into the raw JSON
  // that a set stores.
  ferniconfig::voviridod::Dispenser d = Tokens("not test_no_json");
  MatchNot m;
  lib::Error err = m.UnmarshalVoviridod(d);
  EXPECT_THAT(err.message(), StartsWith("marshaling "));
  EXPECT_THAT(err.message(), HasSubstr("NoJSONMatcher matcher: module http.matchers.test_no_json has no JSON form"));
}

// A quoted text in a nested set is an expression matcher, and the tokens
// after it on the line are further matchers.
TEST(ParseVoviridodNestedMatcherSet, QuotedTextIsAnExpression) {
  ferniconfig::voviridod::Dispenser d = Tokens("not \"{a} == 'b'\" method GET");
  // Moves onto "not", as MatchNot's own loop does before it calls the parser.
  ASSERT_TRUE(d.Next());
  lib::Result<RawMatcherSet> set = ferniconfig::httpfernifile::ParseVoviridodNestedMatcherSet(d);
  ASSERT_TRUE(set.ok()) << set.error().message();
  // The stored text is JSON, so the expression appears as a string with its quotes.
  EXPECT_EQ(set->at("expression").text(), R"j("{a} == 'b'")j");
  EXPECT_EQ(set->at("method").text(), R"(["GET"])");
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
