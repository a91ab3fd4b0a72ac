/*
 * Checks both variable matchers through each way of configuring them: JSON, config tokens and
 * expression functions. Most tests are tables that decode or parse a matcher, run it against a
 * fresh request and compare the result or the error text. StatefulRequest supplies the request
 * state that variables and placeholders are read from, and decoded builds a matcher from JSON.
 * Where a test uses regular expressions for matching, it provisions them first.
 */
#include "modules/fernihttp/vars/vars_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/matchers/expression.h"
#include "modules/fernihttp/request_body_limit.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::vars {
namespace {

using testing::MakeRequest;

// A request with state, its variables set to vars.
struct StatefulRequest {
  explicit StatefulRequest(std::string_view method, std::vector<std::pair<std::string, PlaceholderValue>> vars = {})
      : r(MakeRequest(method, "/")), st(r) {
    // Runs after st is built, so the request already has the state that holds its variables.
    for (auto& [name, value] : vars) SetVar(r, name, std::move(value));
  }
  // Must stay declared before st: members are initialised in declaration order, and st is built
  // from r.
  lib::http::Request r;
  RequestStateHandle st;
};

template <class M>
M decoded(std::string_view json) {
  M m;
  // Throws because the gtest ASSERT macros work only in functions returning void; a bad literal in
  // a test then fails that test instead of yielding an empty matcher.
  if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) throw std::runtime_error(err.message());
  return m;
}

TEST(VarsMatcher, Matching) {
  struct Case {
    std::string what;
    std::string json;
    std::string method;
    std::vector<std::pair<std::string, PlaceholderValue>> vars;
    bool want;
  };
  // The absent-variable rows belong together: missing is empty text, which equals the expanded
  // "{no.such}" but not "x". The "{a}{b}" row would fail if such a key were taken for a
  // placeholder.
  const Case cases[] = {
      {"no keys match everything", "{}", "GET", {}, true},
      {"placeholder key, listed", R"({"{http.request.method}":["GET","HEAD"]})", "HEAD", {}, true},
      {"placeholder key, not listed", R"({"{http.request.method}":["GET","HEAD"]})", "POST", {}, false},
      {"two braces name a variable", R"({"{a}{b}":["x"]})", "GET", {{"{a}{b}", "x"}}, true},
      {"a number matches its text", R"({"n":["4","5"]})", "GET", {{"n", 5}}, true},
      {"a boolean matches its text", R"({"b":["true"]})", "GET", {{"b", true}}, true},
      {"absent variable is empty text", R"({"missing":["{no.such}"]})", "GET", {}, true},
      {"absent variable is not a value", R"({"missing":["x"]})", "GET", {}, false},
      {"listed values are expanded", R"({"m":["{http.request.method}"]})", "PUT", {{"m", "PUT"}}, true},
      {"any key may match", R"({"a":["1"],"b":["2"]})", "GET", {{"b", "2"}}, true},
      {"an error matches its message", R"({"e":["broken"]})", "GET", {{"e", lib::Error("broken")}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VarsMatcher m = decoded<VarsMatcher>(c.json);
    StatefulRequest req(c.method, c.vars);
    lib::Result<bool> got = m.MatchWithError(req.r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    // None of these cases ends in an error, so the plain form has to agree with MatchWithError.
    EXPECT_EQ(m.Match(req.r), c.want);
  }
}

TEST(MatchVarsRE, MatchingPublishesCaptures) {
  Context ctx;
  MatchVarsRE m = decoded<MatchVarsRE>(R"({"{http.request.method}":{"name":"ver","pattern":"^(G)E(?P<rest>T)$"}})");
  ASSERT_FALSE(m.Provision(ctx));
  ASSERT_FALSE(m.Validate());
  {
    StatefulRequest req("GET");
    ASSERT_TRUE(m.Match(req.r));
    Replacer& repl = *GetReplacer(req.r);
    // For GET, group 0 is the whole text, group 1 is "G" and the named group rest is "T". Groups
    // are published both directly and under the expression's name, ver.
    EXPECT_EQ(repl.GetString("http.regexp.0"), "GET");
    EXPECT_EQ(repl.GetString("http.regexp.1"), "G");
    EXPECT_EQ(repl.GetString("http.regexp.ver.1"), "G");
    EXPECT_EQ(repl.GetString("http.regexp.rest"), "T");
    EXPECT_EQ(repl.GetString("http.regexp.ver.rest"), "T");
  }
  {
    StatefulRequest req("POST");
    EXPECT_FALSE(m.Match(req.r));
    // The second request has its own replacer, so a failed match leaves the capture unknown rather
    // than showing "G" from the first request.
    EXPECT_EQ(GetReplacer(req.r)->GetString("http.regexp.1"), std::nullopt);
  }
  // A variable holding a number is matched as its text.
  MatchVarsRE n = decoded<MatchVarsRE>(R"({"n":{"pattern":"^4[0-9]$"}})");
  ASSERT_FALSE(n.Provision(ctx));
  StatefulRequest number("GET", {{"n", 42}});
  EXPECT_TRUE(n.Match(number.r));
  // No keys match nothing.
  StatefulRequest plain("GET");
  EXPECT_FALSE(decoded<MatchVarsRE>("{}").Match(plain.r));
}

TEST(MatchVarsRE, ProvisionAndValidate) {
  Context ctx;
  MatchVarsRE bad = decoded<MatchVarsRE>(R"({"k":{"pattern":"(a"}})");
  EXPECT_EQ(bad.Provision(ctx).message(),
            "compiling matcher regexp (a: error parsing regexp: missing closing ): `(a`");
  struct Case {
    std::string name;
    bool ok;
  };
  // Validate runs without Provision here, so only the name is under test. An empty name passes and
  // so does "a-b", which has word characters; "!!" and "-.-" have none and are refused.
  for (const Case& c : {Case{"", true}, Case{"a-b", true}, Case{"_", true}, Case{"!!", false}, Case{"-.-", false}}) {
    MatchVarsRE m;
    m.vars["k"].name = c.name;
    m.vars["k"].pattern = "x";
    lib::Error err = m.Validate();
    EXPECT_EQ(err ? err.message() : "",
              c.ok ? "" : "invalid regexp name (must contain only word characters): " + c.name);
  }
}

// A request body that ran past its limit fails the request with 413 rather
// than being compared as a message.
TEST(VarsMatchers, RequestBodyLimitFailsWith413) {
  RequestBodyLimitError limit;
  limit.err = lib::Error("http: request body too large");
  const lib::Error as_error = limit.AsError();
  Context ctx;
  // The pattern "." matches any non-empty message, so comparing the error as text would give a
  // match instead of the expected failure.
  MatchVarsRE re = decoded<MatchVarsRE>(R"({"body":{"pattern":"."}})");
  ASSERT_FALSE(re.Provision(ctx));
  VarsMatcher vm = decoded<VarsMatcher>(R"({"body":["request body: http: request body too large"]})");
  // The limit error is tried both bare and wrapped in another error, since it has to be recognised
  // in either form.
  for (const lib::Error& value : {as_error, lib::Errorf("reading: %w", as_error)}) {
    StatefulRequest req("POST", {{"body", value}});
    for (RequestMatcherWithError* m : std::initializer_list<RequestMatcherWithError*>{&vm, &re}) {
      lib::Result<bool> got = m->MatchWithError(req.r);
      ASSERT_FALSE(got.ok());
      const HandlerError* he = OwnHandlerError(got.error());
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->status_code, 413);
      EXPECT_EQ(he->id, "");
      // The handler error still carries the limit error as its cause, not just the status.
      EXPECT_NE(AsRequestBodyLimitError(he->err), nullptr);
    }
    // The plain form has no way to report the 413, so it answers no match.
    EXPECT_FALSE(vm.Match(req.r));
  }
}

TEST(VarsMatchers, JSONForms) {
  // The maps are ordered by key, so the output lists a before b whatever the input order was.
  EXPECT_EQ(testing::JSONOf(decoded<VarsMatcher>(R"({"b":["1"],"a":["x","y"]})")), R"({"a":["x","y"],"b":["1"]})");
  EXPECT_EQ(testing::JSONOf(decoded<MatchVarsRE>(R"({"k":{"pattern":"p"},"j":{"name":"n","pattern":"q"}})")),
            R"({"j":{"name":"n","pattern":"q"},"k":{"pattern":"p"}})");
  VarsMatcher m;
  // A lone string is refused in JSON, where the value must be an array; the expression function
  // vars() does accept one.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"a":"x"})", m));
  // Looking the ids up shows that the registrations made in the matchers' source file took effect.
  for (const char* id : {"http.matchers.vars", "http.matchers.vars_regexp"}) EXPECT_TRUE(GetModule(id).ok()) << id;
}

TEST(VarsMatchers, Voviridod) {
  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  const Case vars_cases[] = {
      {"vars a 1 2\nvars b 3\nvars a 4", R"({"a":["1","2","4"],"b":["3"]})"},
      {"vars {http.request.method} GET", R"({"{http.request.method}":["GET"]})"},
      {"vars", "malformed vars matcher: expected field name, at Testfile:1"},
      {"vars a", "malformed vars matcher: expected at least one value to match against, at Testfile:1"},
      {"vars a b {\n  c\n}", "malformed vars matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : vars_cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    VarsMatcher m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
  // Repeating a key keeps only the last expression, here ^b. With two arguments the name comes
  // from the context, and with three from the first argument.
  const Case re_cases[] = {
      {"vars_regexp k ^a", R"({"k":{"name":"named","pattern":"^a"}})"},
      {"vars_regexp n k ^a", R"({"k":{"name":"n","pattern":"^a"}})"},
      {"vars_regexp k ^a\nvars_regexp k ^b", R"({"k":{"name":"named","pattern":"^b"}})"},
      {"vars_regexp k", "wrong argument count or unexpected line ending after 'k', at Testfile:1"},
      {"vars_regexp a b c d", "wrong argument count or unexpected line ending after 'd', at Testfile:1"},
      {"vars_regexp k p {\n  x\n}", "malformed vars_regexp matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : re_cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    // Stands for the name of the enclosing matcher, which UnmarshalVoviridod uses when the line
    // gives none.
    d.SetContext("matcher_name", std::string("named"));
    MatchVarsRE m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

// The expression functions vars() and vars_regexp().
TEST(VarsMatchers, ExpressionFunctions) {
  struct Case {
    std::string_view expr;
    std::string_view want;  // "true", "false", or the start of an error
  };
  // Captures published by vars_regexp on the left of && are read by the placeholder on its right.
  // In the ph() row the listed value is computed as "GETx", which differs from "val".
  const Case cases[] = {
      {"vars({'k': 'val'})", "true"},
      {"vars({'k': ['a', 'val'], 'other': 'x'})", "true"},
      {"vars({'k': ['a', 'b']})", "false"},
      // A placeholder key is written escaped: unescaped it becomes a ph() call.
      {"vars({'\\{http.request.method}': 'GET'})", "true"},
      {"vars({'k': ph(req, 'http.request.method') + 'x'})", "false"},
      {"vars_regexp('k', '^v(a)l$') && {http.regexp.1} == 'a'", "true"},
      {"vars_regexp('n', 'k', '^(v)') && {http.regexp.n.1} == 'v'", "true"},
      {"vars_regexp('', 'k', '^(v)') && {http.regexp.m.1} == 'v'", "true"},
      {"vars_regexp('k', '^x')", "false"},
      {"vars({'k': 1})", "compiling CEL program: 1:12: matcher map values must be string or list literals"},
      {"vars_regexp('k', '(')", "compiling CEL program: compiling matcher regexp (: "},
      {"vars_regexp('k')", "compiling CEL program: 1:1: undeclared reference to 'vars_regexp'"},
  };
  for (const Case& c : cases) {
    matchers::MatchExpression m;
    m.expr = std::string(c.expr);
    // This is the name that captures fall back to, as in the row that passes '' and then reads
    // http.regexp.m.1.
    m.name = "m";
    Context ctx;
    StatefulRequest req("GET", {{"k", "val"}});
    std::string got;
    if (lib::Error err = m.Provision(ctx)) {
      got = err.message();
    } else {
      lib::Result<bool> matched = m.MatchWithError(req.r);
      got = !matched.ok() ? matched.error().message() : (*matched ? "true" : "false");
    }
    // Only the start is compared, because the error rows leave out the rest of the message; a
    // result of true or false is matched the same way.
    EXPECT_TRUE(got.starts_with(c.want)) << c.expr << ": " << got;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::vars
