// Bounds: expression size and nesting, evaluation cost and regular
// expressions. Every expression here must end quickly with a clear error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cel/cel_test_util.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace ferni::lib::cel {
namespace {

using namespace celtest;

TEST(CelParse, Limits) {
  auto env = fullEnv();
  // Nesting: parentheses, unary chains and long left-leaning operator chains.
  std::string deep = std::string(500, '(') + "1" + std::string(500, ')');
  EXPECT_NE(env->parse(deep).error().message().find("nesting exceeds"), std::string::npos);
  std::string negs = std::string(500, '-') + "1";
  EXPECT_NE(env->parse(negs).error().message().find("nesting exceeds"), std::string::npos);
  // Chains built by loops rather than recursion count a level per link, and
  // are refused while being read, before a deep tree exists.
  auto repeat = [](std::string head, const char* link, int n) {
    for (int k = 0; k < n; ++k) head += link;
    return head;
  };
  for (const char* link : {" + 1", " * 1", " < 1", ".b", "[0]", ".size()"}) {
    Result<Ast> refused = env->parse(repeat("1", link, 10000));
    ASSERT_FALSE(refused.ok()) << link;
    EXPECT_NE(refused.error().message().find("nesting exceeds 200 levels"), std::string::npos)
        << link << ": " << refused.error().message();
  }
  EXPECT_TRUE(env->parse(repeat("d", ".b", 150)).ok());
  EXPECT_TRUE(env->parse(repeat("1", " + 1", 150)).ok());
  // Long || chains stay shallow and evaluate.
  std::string ors = "false";
  for (int k = 0; k < 2000; ++k) ors += " || i == " + std::to_string(k);
  EXPECT_EQ(run(env, ors, vars()), "true");
  // Size and node count.
  std::string big(200 * 1024, ' ');
  big += "1";
  EXPECT_NE(env->parse(big).error().message().find("more than the limit"), std::string::npos);
  std::string wide = "[";
  for (int k = 0; k < 30000; ++k) wide += "1,";
  wide += "1]";
  EXPECT_NE(env->parse(wide).error().message().find("nodes"), std::string::npos);
  // Many literals whose element types chain into each other check fine.
  std::string lists = "[";
  for (int k = 0; k < 8000; ++k) lists += "[],";
  lists += "[]]";
  auto chained = env->compile(lists);
  ASSERT_TRUE(chained.ok()) << chained.error().message();
  EXPECT_EQ(chained->resultType().name(), "list(list(dyn))");
  auto small = Env::New({Limits(ParseOptions{10, 5, 100})});
  ASSERT_TRUE(small.ok());
  EXPECT_FALSE((*small)->parse("1 + 2 + 3 + 4").ok());
  EXPECT_TRUE((*small)->parse("1 + 2").ok());
}

TEST(CelEval, CostLimitStopsRunawayExpressions) {
  auto env = fullEnv();
  // Exponential string growth and nested comprehensions end with an error.
  std::string grow = "cel.bind(x, 'ab', ";
  std::string tail = "x";
  for (int k = 0; k < 60; ++k) {
    grow += "cel.bind(x, x + x, ";
    tail += ")";
  }
  grow += tail + ")";
  auto ast = env->compile(grow);
  ASSERT_TRUE(ast.ok()) << ast.error().message();
  auto prg = env->program(*ast, {CostLimit(1'000'000)});
  ASSERT_TRUE(prg.ok());
  Value v = prg->eval(vars());
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.error().message(), "evaluation cost limit exceeded");

  std::string loops = "[1,2,3,4,5,6,7,8,9,10]";
  std::string e = loops;
  for (int k = 0; k < 8; ++k) e = loops + ".map(a" + std::to_string(k) + ", " + e + ")";
  EXPECT_EQ(run(env, e + ".size() > 0", vars()), "error: evaluation cost limit exceeded");

  // The cost of an ordinary evaluation is reported and small.
  auto ok = env->program(*env->compile("l.map(x, x + 1).size()"));
  uint64_t cost = 0;
  EXPECT_EQ(ok->eval(vars(), &cost).intValue(), 3);
  EXPECT_GT(cost, 0u);
  EXPECT_LT(cost, 100u);
}

TEST(CelEval, RegexLimits) {
  auto env = fullEnv();
  std::string big = "'a'.matches('" + std::string(10000, 'a') + "')";
  auto ast = env->compile(big);
  ASSERT_TRUE(ast.ok());
  auto planned = env->program(*ast, {Optimize()});
  ASSERT_FALSE(planned.ok());
  EXPECT_NE(planned.error().message().find("exceeds the limit"), std::string::npos);
  auto lazy = env->program(*ast);
  ASSERT_TRUE(lazy.ok());
  Value v = lazy->eval(vars());
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.error().message(), "regular expression of 10000 bytes exceeds the limit of 8192");
  // A short pattern may compile to a huge program: refused by the size of the
  // program, at planning when constant and at evaluation otherwise, without
  // building it whole.
  const std::string tooBig = "regular expression is too large: its program exceeds the limit of 100000 instructions";
  auto huge = env->program(*env->compile(R"(s.matches('\\pL{1000}'))"), {Optimize()});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), tooBig);
  EXPECT_EQ(run(env, R"(s.matches('\\pL{1000}' + ''))", vars(), true), "error: " + tooBig);
  auto small = env->program(*env->compile("s.matches('.{100}')"), {Optimize(), MaxRegexProgramSize(500)});
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().message().find("limit of 500 instructions"), std::string::npos);
  EXPECT_TRUE(env->program(*env->compile("s.matches('.{10}')"), {Optimize(), MaxRegexProgramSize(500)}).ok());
  // Compiling constant patterns is charged to the cost limit as well.
  auto many = env->program(*env->compile("s.matches('a.{100}') || s.matches('b.{100}') || s.matches('c.{100}')"),
                           {Optimize(), CostLimit(2000)});
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error().message().find("exceed the cost limit of 2000 to compile"), std::string::npos);
  // The short named-group form is accepted, constant or not.
  EXPECT_EQ(run(env, "s.matches('(?<x>l+)o') && s.matches('(?<x>' + 'l+)o')", vars(), true), "true");
  // A bad constant pattern fails planning under optimize.
  auto bad = env->program(*env->compile("s.matches('[')"), {Optimize()});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("error parsing regexp"), std::string::npos);
}

// Work that grows with the size of the data is charged, so that a loop over
// large values ends with a cost error instead of running for minutes. Each
// of these would take seconds to hours unbounded.
TEST(CelEval, CostCoversWorkOnLargeValues) {
  auto env = fullEnv({Variable("big", Type::List(Type::Int())), Variable("text", Type::String()),
                      Variable("nested", Type::List(Type::List(Type::Int())))});
  MapActivation act = vars();
  std::vector<Value> items;
  for (int k = 0; k < 20000; ++k) items.push_back(Value::Int(k));
  act.set("big", Value::List(items));
  act.set("nested", Value::List({Value::List(items)}));
  act.set("text", Value::String(std::string(100000, 'a')));
  for (const char* expr : {
           "big.all(x, x in big)",
           "big.all(x, nested == nested)",
           "big.all(x, !text.contains('b'))",
           "big.all(x, size(text) > 0)",
           "big.all(x, text.startsWith(text))",
           "big.all(x, text.matches('a.{100}a'))",
           "big.all(x, text.matches('a.{100}' + 'a'))",
           "big.all(x, math.greatest(big) > 0)",
           "big.exists(x, {'k': 1}[text] == 2)",
           "big.all(x, {text: x}.size() == 1)",
           "cel.bind(mm, {text: 1}, big.all(x, mm == mm))",
           "big.all(x, int(text) > 0 || true)",
           "big.all(x, timestamp(0).getHours('Europe/' + text) >= 0)",
           // Copies of text are charged by the byte, as texts built are.
           "big.map(x, text.substring(1)).size() > 0",
           "big.map(x, bytes(text)).size() > 0",
           "big.map(x, (' ' + text).trim()).size() > 0",
       }) {
    for (bool opt : {false, true}) {
      // A tenth of the default budget: enough to tell charged work from
      // uncharged, which would pass it by far.
      std::vector<ProgramOption> po{CostLimit(100'000)};
      if (opt) po.push_back(Optimize());
      auto prg = env->program(*env->compile(expr), po);
      ASSERT_TRUE(prg.ok()) << expr << ": " << prg.error().message();
      Value v = prg->eval(act);
      ASSERT_TRUE(v.isError()) << expr << " gave " << v.debugString(80);
      EXPECT_EQ(v.error().message(), "evaluation cost limit exceeded") << expr;
    }
  }
  // Messages that quote values show a bounded prefix.
  std::string got = run(env, "{'k': 1}[text]", act);
  EXPECT_EQ(got, "error: no such key: " + std::string(128, 'a') + "...");
  got = run(env, "int(text)", act);
  EXPECT_EQ(got, "error: cannot convert \"" + std::string(64, 'a') + "\"... to int");
  EXPECT_LT(run(env, "string(big)", act).size(), 200u);
  // Small values stay cheap.
  uint64_t cost = 0;
  auto prg = env->program(*env->compile("3 in l && l == [3, 1, 2] && s.contains('ll') && s.matches('^h')"));
  EXPECT_TRUE(prg->eval(act, &cost).boolValue());
  EXPECT_LT(cost, 20u);
}

}  // namespace
}  // namespace ferni::lib::cel
