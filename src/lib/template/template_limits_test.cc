// The bounds a template set enforces: output, text size, nesting of
// template calls and re-entrant executions, steps, and the parser's and
// executor's recursion.
#include <gtest/gtest.h>

#include "lib/template/template.h"
#include "lib/template/template_test_util.h"

namespace ferni::lib::tmpl {
namespace {

using tmpltest::data;
using tmpltest::run;

TEST(TemplateLimitsTest, Limits) {
  Limits small;
  small.max_output_bytes = 10;
  auto r = run("{{range 100}}x{{end}}", data(), {}, small);
  ASSERT_FALSE(r.ok());
  // The eleventh x is the first byte that does not fit. The position is that of the text being
  // written: "{{range 100}}" is 13 bytes long, so x starts at column 13.
  EXPECT_EQ(r.error().message(),
            "template: t:1:13: executing \"t\" at <x>: output exceeds the limit of 10 bytes");
  // One printf yields 20 bytes, twice the limit, so a single large write must be caught on the
  // first pass, not just a slow build-up.
  r = run("{{range 3}}{{printf \"%020d\" 1}}{{end}}", data(), {}, small);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("output exceeds the limit of 10 bytes"), std::string::npos);

  Limits nest;
  nest.max_nesting = 5;
  r = run("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", data(), {}, nest);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("exceeded maximum template depth (5)"), std::string::npos);

  Limits steps;
  steps.max_steps = 1000;
  // The empty body writes nothing, so the output limit cannot stop this loop; the step count has
  // to.
  r = run("{{range 1000000000000}}{{end}}", data(), {}, steps);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("execution exceeds the limit of 1000 steps"), std::string::npos);
  // Each call makes two more with one character appended, until dot is 40 long. That is at most 41
  // calls deep, within the default nesting of 100, but would take about 2^40 calls, so the step
  // count ends it.
  r = run("{{define \"a\"}}{{if lt (len .) 40}}{{template \"a\" print . \"x\"}}{{template \"a\" print . \"y\"}}{{end}}{{end}}"
          "{{template \"a\" \"\"}}",
          data(), {}, steps);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("steps"), std::string::npos);

  Limits text;
  text.max_template_bytes = 8;
  Template t("big", text);
  EXPECT_EQ(t.Parse("0123456789").message(), "template: big: text of 10 bytes exceeds the limit of 8 bytes");
}

TEST(TemplateLimitsTest, ReentrantExecutionIsBounded) {
  Limits limits;
  limits.max_nesting = 8;
  Template t("t", limits);
  FuncMap funcs;
  // Each call starts a new Execute with its own out, so the depth must carry over from the outer
  // run for the limit of 8 to be reached.
  funcs["again"] = [&t](Args) -> Result<Value> {
    std::string out;
    if (Error e = t.Execute(out, Value())) return e;
    return Value(out);
  };
  t.Funcs(funcs);
  ASSERT_FALSE(t.Parse("{{again}}"));
  std::string out;
  Error e = t.Execute(out, Value());
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("exceeded maximum template depth (8)"), std::string::npos);
}

TEST(TemplateLimitsTest, DeepNestingIsAParseErrorNotACrash) {
  // Parse hands the parser delimiters and functions but no Limits, so the 100 reported here is the
  // parser's own bound and not max_nesting.
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  Template t("t");
  EXPECT_EQ(t.Parse(parens).message(), "template: t:1: exceeded maximum nesting depth of 100");
  std::string ifs;
  for (int i = 0; i < 5000; i++) ifs += "{{if 1}}";
  Template t2("t");
  EXPECT_EQ(t2.Parse(ifs).message(), "template: t:1: exceeded maximum nesting depth of 100");
  // Within the bound it works.
  std::string ok = "{{" + std::string(50, '(') + "1" + std::string(50, ')') + "}}";
  auto r = run(ok);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "1");
}

TEST(TemplateLimitsTest, ExecutionDepthIsBoundedWhateverTheLimits) {
  Limits limits;
  // Raised to 1048576 so that the executor's own bound of 2000 is met first.
  limits.max_nesting = 1 << 20;
  auto r = run("{{define \"r\"}}{{if true}}{{with .}}{{template \"r\" .}}{{end}}{{end}}{{end}}{{template \"r\" 1}}",
               data(), {}, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("exceeded maximum execution depth (2000 nested control structures"),
            std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace ferni::lib::tmpl
