#include "modules/fernihttp/matchers/expression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ferniconfig/voviridod/lexer.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matchers/cel_library.h"
#include "modules/fernihttp/matchers/path_header_test_util.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {
namespace {

// The expression provisioned, or the provisioning error.
lib::Result<std::shared_ptr<MatchExpression>> provisioned(std::string_view expr, std::string_view name = {}) {
  auto m = std::make_shared<MatchExpression>();
  m->expr = std::string(expr);
  m->name = std::string(name);
  Context ctx;
  if (lib::Error err = m->Provision(ctx)) return err;
  return m;
}

// A request for a.example/api/items?q=x with a header, variables and
// addresses for the functions to look at.
struct Fixture {
  TestRequest req{"/api/items?q=x&tag=1", {{"X-Key", "v"}, {"X-Multi", "2"}, {"X-Empty", ""}}, "a.example:8080"};
  Fixture() {
    req.r.method = "GET";
    req.r.remote_addr = "10.0.0.5:4321";
    req.st->client_ip = "192.0.2.7";
    SetVar(req.r, "k", PlaceholderValue("val"));
    SetVar(req.r, "prefix", PlaceholderValue("/api"));
    SetVar(req.r, "bad_re", PlaceholderValue("["));
  }
};

// "true", "false" or "error: ..." for an evaluation; "provision: ..." when
// the expression does not provision.
std::string outcome(std::string_view expr, Fixture& f, std::string_view name = {}) {
  auto m = provisioned(expr, name);
  if (!m.ok()) return "provision: " + m.error().message();
  lib::Result<bool> got = (*m)->MatchWithError(f.req.r);
  if (!got.ok()) return "error: " + got.error().message();
  return *got ? "true" : "false";
}

TEST(MatchExpression, EveryMatcherFunctionAndPlaceholders) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  const Case cases[] = {
      {"{http.request.uri.path}.startsWith('/api') && header({'X-Key': 'v'})", "true"},
      {"{http.request.uri.path} == '/api/items' && {http.request.method} == 'GET'", "true"},
      {"ph(req, 'http.request.uri.path') == '/api/items'", "true"},
      {"ph(req, 'http.request.' + 'method') == 'GET'", "true"},
      {"{http.vars.missing} == null", "true"},
      {"{http.vars.k} == 'val'", "true"},
      {"host('a.example', 'b.example')", "true"},
      {"host('*.example')", "true"},
      {"host('b.example')", "false"},
      {"method('GET', 'POST')", "true"},
      // Methods are taken as written, protocols lower-cased.
      {"method('get')", "false"},
      {"protocol('HTTP') && !protocol('https')", "true"},
      {"protocol('http/1.1+')", "true"},
      {"path('/api/*')", "true"},
      {"path('/API/ITEMS')", "true"},
      {"path({http.vars.prefix} + '/*')", "true"},
      {"path({http.vars.prefix} + '/other')", "false"},
      {"path_regexp('^/api/(\\\\w+)$') && {http.regexp.1} == 'items'", "true"},
      {"path_regexp('x', '^/(a)pi') && {http.regexp.x.1} == 'a'", "true"},
      {"header({'X-Key': ['a', 'v'], 'X-Multi': '2'})", "true"},
      {"header({'X-Key': 'other'})", "false"},
      {"header({'X-Empty': []})", "true"},
      {"header({'X-Absent': []})", "false"},
      {"header({ph(req, 'http.vars.k') + '-x': 'v'})", "false"},
      {"header_regexp('X-Key', '^(v)$') && {http.regexp.1} == 'v'", "true"},
      {"header_regexp('h', 'X-Key', '^(v)$') && {http.regexp.h.1} == 'v'", "true"},
      {"query({'q': 'x', 'tag': ['0', '1']})", "true"},
      {"query({'q': 'y'})", "false"},
      {"remote_ip('10.0.0.0/8') && !remote_ip('192.0.2.0/24')", "true"},
      {"client_ip('192.0.2.0/24', '2001:db8::/32')", "true"},
      {"tls() || tls('any') || tls('complete') || tls('early_data')", "false"},
      {"url_pattern('/api/:item') && {http.url_pattern.pathname.item} == 'items'", "true"},
      {"url_pattern('/api/:item', 'http://a.example:8080')", "true"},
      {"url_pattern('/api/:item', 'https://a.example:8080')", "false"},
      // Extension functions.
      {"{http.request.uri.path}.split('/').size() == 3 && math.greatest(1, 2) == 2", "true"},
      {"cel.bind(p, {http.request.uri.path}, p.endsWith('items'))", "true"},
      // A computed pattern is built at evaluation, and so is its error.
      {"path_regexp({http.vars.bad_re})",
       "error: compiling matcher regexp [: error parsing regexp: missing closing ]: `[`"},
      {"ph(dyn(1), 'x') == null", "error: invalid request of type 'int' to ph(request, placeholderVarName)"},
      {"ph(req, dyn(1)) == null",
       "error: invalid placeholder variable name of type 'int' to ph(request, placeholderVarName)"},
      // The request compares only with itself.
      {"req == req", "true"},
      {"req == dyn(1)", "error: 1 is not comparable type"},
      {"string(req) == ''", "error: not implemented"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(outcome(c.expr, f), c.want) << c.expr;
  }
}

TEST(MatchExpression, RunawayWorkEndsAtTheCostLimit) {
  const std::string ten = "[1,2,3,4,5,6,7,8,9,10]";
  std::string loops = ten;
  for (int k = 0; k < 8; ++k) loops = ten + ".map(a" + std::to_string(k) + ", " + loops + ")";
  Fixture f;
  EXPECT_EQ(outcome(loops + ".size() > 0 && method('GET')", f), "error: evaluation cost limit exceeded");
}

TEST(MatchExpression, ProvisioningErrors) {
  struct Case {
    std::string_view expr;
    std::string_view want;  // the start of the error
  };
  const Case cases[] = {
      {"{http.request.uri.path}", "CEL request matcher expects return type of bool, not any"},
      {"1 + 1", "CEL request matcher expects return type of bool, not int"},
      {"{http.request.uri.path} == true", ""},
      // What handle_errors builds from status codes.
      {"{http.error.status_code} >= 500 && {http.error.status_code} <= 599 || {http.error.status_code} in [404, 410]",
       ""},
      {"nothing == 1", "compiling CEL program: "},
      {"(", "compiling CEL program: "},
      {"path()", "compiling CEL program: matcher requires at least one argument"},
      {"path(1)", "compiling CEL program: 1:6: matcher arguments must be string constants"},
      {"host('a', req)", "compiling CEL program: 1:11: matcher arguments must be string constants"},
      {"protocol(1)", "compiling CEL program: 1:10: matcher argument must be a string literal"},
      {"protocol('https', 'http')", "compiling CEL program: "},
      {"header('X-A')", "compiling CEL program: 1:8: matcher requires a map literal argument"},
      {"header({'X-A': 1})", "compiling CEL program: 1:16: matcher map values must be string or list literals"},
      {"header({1: 'a'})", "compiling CEL program: 1:9: matcher map keys must be string literals"},
      {"header({'X-A': [1]})", "compiling CEL program: 1:16: matcher map values must be string or list literals"},
      {"header(X{a: 1})", "compiling CEL program: 1:8: matcher input must be a map literal, not a X"},
      // No macro takes that many arguments: the call is left undeclared.
      {"header({'a': 'b'}, {'c': 'd'})", "compiling CEL program: 1:1: undeclared reference to 'header'"},
      {"tls('a', 'b')", "compiling CEL program: "},
      // Constant data builds the matcher while planning.
      {"host('a.example', 'A.example')", "compiling CEL program: host at index 0 is repeated at index 1: A.example"},
      {"path_regexp('(')", "compiling CEL program: compiling matcher regexp (: error parsing regexp: missing closing ): `(`"},
      {"remote_ip('forwarded')",
       "compiling CEL program: the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead"},
      {"client_ip('10.0.0.0/33')", "compiling CEL program: parsing CIDR expression '10.0.0.0/33'"},
      {"tls('late')",
       "compiling CEL program: tls argument must be 'any', 'complete', or 'early_data', got \"late\""},
      {"url_pattern('/a/(')", "compiling CEL program: unable to parse URL pattern: "},
      // The functions must be handed the request itself.
      {"host_match_request_list(dyn(req), ['x'])", "compiling CEL program: missing 'req' argument"},
  };
  for (const Case& c : cases) {
    auto m = provisioned(c.expr);
    if (c.want.empty()) {
      EXPECT_TRUE(m.ok()) << c.expr << ": " << m.error().message();
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.expr;
    EXPECT_TRUE(m.error().message().starts_with(c.want)) << c.expr << ": " << m.error().message();
  }
}

TEST(MatchExpression, PlaceholderRewriting) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"{http.request.uri.path}.startsWith('/api')", R"(ph(req, "http.request.uri.path").startsWith('/api'))"},
      {"a == {b.c}", R"(a == ph(req, "b.c"))"},
      {R"(\{http.request.uri.path})", "{http.request.uri.path}"},
      {"'{http.vars.x}'", R"('ph(req, "http.vars.x")')"},
      // One letter, a leading digit or other characters are not names.
      {"{a} == {1ab} || {a b}", "{a} == {1ab} || {a b}"},
      // The first placeholder's brace is the second one's front character.
      {"{a.b}{c.d}", R"(ph(req, "a.b"){c.d})"},
      {"{a-b_c.d}", R"(ph(req, "a-b_c.d"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteCELPlaceholders(c.in), c.want) << c.in;
}

TEST(MatchExpression, PlaceholderNames) {
  auto names = [](std::string_view expr) {
    auto m = provisioned(expr);
    EXPECT_TRUE(m.ok()) << expr;
    return m.ok() ? (*m)->Placeholders() : std::vector<std::string>{"!"};
  };
  EXPECT_TRUE(names("true").empty());
  EXPECT_EQ(names("{a.b} == {c.d} || {a.b} == 'x'"), (std::vector<std::string>{"a.b", "c.d", "a.b"}));
  EXPECT_EQ(names("ph(req, 'x.' + 'y') == 1"), (std::vector<std::string>{""}));
  EXPECT_EQ(names("path({http.vars.p} + '/*')"), (std::vector<std::string>{"http.vars.p"}));
  // Each call hands out a copy.
  auto m = provisioned("{a.b} == 1");
  ASSERT_TRUE(m.ok());
  std::vector<std::string> first = (*m)->Placeholders();
  first.clear();
  EXPECT_EQ((*m)->Placeholders().size(), 1u);
}

TEST(MatchExpression, NameNamesCaptures) {
  Fixture f;
  ASSERT_EQ(outcome("path_regexp('^/(api)') && path_regexp('', '^/a(pi)')", f, "api"), "true");
  EXPECT_EQ(GetReplacer(f.req.r)->GetString("http.regexp.api.1"), "pi");
  EXPECT_EQ(GetReplacer(f.req.r)->GetString("http.regexp.1"), "pi");
}

TEST(MatchExpression, MatchStoresTheError) {
  Fixture f;
  auto m = provisioned("path_regexp({http.vars.bad_re})");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)->Match(f.req.r));
  const PlaceholderValue* err = GetVar(f.req.r, "matchers.error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind(), PlaceholderValue::Kind::kError);
}

TEST(MatchExpression, BodyPlaceholdersAreNoticed) {
  EXPECT_TRUE((*provisioned("{http.request.body}.contains('x')"))->UsesRequestBody());
  EXPECT_FALSE((*provisioned("{http.request.uri.path} == '/'"))->UsesRequestBody());
}

TEST(MatchExpression, JSONForms) {
  auto roundTrip = [](std::string_view json) {
    MatchExpression m;
    if (lib::Error err = lib::json::StrictUnmarshalJSON(json, m)) return "error: " + err.message();
    std::string out;
    m.MarshalJSON(out);
    return out;
  };
  EXPECT_EQ(roundTrip(R"j("method('GET')")j"), R"j("method('GET')")j");
  EXPECT_EQ(roundTrip(R"({"expr":"a \u003c b","name":"n"})"), R"({"expr":"a \u003c b","name":"n"})");
  EXPECT_EQ(roundTrip(R"({"name":"","expr":"x"})"), R"("x")");
  EXPECT_TRUE(roundTrip(R"({"expr":1})").starts_with("error: "));
  EXPECT_TRUE(roundTrip(R"({"expr":"x","extra":1})").starts_with("error: "));
  EXPECT_TRUE(roundTrip(R"({"expr":)").starts_with("error: "));
}

TEST(MatchExpression, Voviridod) {
  struct Case {
    std::string_view text;
    std::string_view matcher_name;
    std::string_view want;  // JSON, or the error
  };
  const Case cases[] = {
      {"expression \"{method} == 'GET'\"", "api", R"({"expr":"{method} == 'GET'","name":"api"})"},
      {"expression \"{method} == 'GET'\"", "", R"("{method} == 'GET'")"},
      // Several tokens are one expression, quotes kept.
      {"expression method('GET') && \"x\" == 'x'", "api", R"("method('GET') \u0026\u0026 \"x\" == 'x'")"},
      {"expression", "", "wrong argument count or unexpected line ending after 'expression', at Testfile:1"},
      {"expression \"a\"\nexpression \"b\"", "",
       "repeated expression matchers are not supported, combine them into one expression with &&, at Testfile:2"},
      {"expression \"a\" {\n}", "",
       "repeated expression matchers are not supported, combine them into one expression with &&, at Testfile:1"},
  };
  for (const Case& c : cases) {
    lib::Result<std::vector<ferniconfig::voviridod::Token>> tokens =
        ferniconfig::voviridod::Tokenize(std::string(c.text), "Testfile");
    ASSERT_TRUE(tokens.ok());
    ferniconfig::voviridod::Dispenser d(std::move(*tokens));
    if (!c.matcher_name.empty()) d.SetContext("matcher_name", std::string(c.matcher_name));
    MatchExpression m;
    std::string got;
    if (lib::Error err = m.UnmarshalVoviridod(d)) {
      got = err.message();
    } else {
      m.MarshalJSON(got);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(MatchExpression, CertificateNames) {
  using lib::cel::Value;
  const Value name = Value::Object(new CELPkixName("CN=client,O=Example"));
  EXPECT_TRUE(lib::cel::Equal(name, Value::String("CN=client,O=Example")).boolValue());
  EXPECT_FALSE(lib::cel::Equal(Value::String("CN=other"), name).boolValue());
  const Value bad = lib::cel::Equal(name, Value::Int(1));
  ASSERT_TRUE(bad.isError());
  EXPECT_EQ(bad.error().message(), "1 is not comparable type");
  EXPECT_EQ(name.object()->convertToType("string").str(), "CN=client,O=Example");
  EXPECT_TRUE(name.object()->convertToType("int").isError());
}

// Many requests evaluate one program at once; each gets its own captures.
TEST(MatchExpression, ConcurrentEvaluation) {
  auto m = provisioned("path_regexp('^/n/(\\\\d+)$') && host('a.example') && {http.regexp.1}.size() > 0");
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        const std::string n = std::to_string(t * 1000 + k);
        TestRequest req("/n/" + n, {}, "a.example");
        lib::Result<bool> got = (*m)->MatchWithError(req.r);
        if (!got.ok() || !*got || GetReplacer(req.r)->GetString("http.regexp.1") != n) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
