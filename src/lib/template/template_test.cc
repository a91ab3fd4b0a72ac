/*
 * Checks template text end to end, from parsing to the rendered output or the error message. Many
 * tests are tables of text and expected output given to runCases, which renders each text through
 * run with its default arguments and compares the strings. Tests that need several parses, other
 * delimiters or functions that call back into the set build a Template themselves. Error converts
 * to true when it holds a failure, so ASSERT_FALSE around Parse or Execute means that the call
 * succeeded. Execute appends, so out is cleared before a further run whose output is compared.
 */
#include "lib/template/template.h"

#include <gtest/gtest.h>

#include "lib/template/template_test_util.h"

namespace ferni::lib::tmpl {
namespace {

using tmpltest::data;
using tmpltest::Req;
using tmpltest::run;
using tmpltest::StatusPayload;

struct Case {
  const char* text;
  const char* want;
};

// A text that fails to render ends the table, because ASSERT_TRUE returns from this function; a
// wrong output is recorded and the next case still runs. The return does not leave the calling
// test, so statements after runCases would still execute. Each message carries the template text
// to tell the cases apart.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = run(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// A missing field gives an empty value, and further fields of that value are empty too, so
// .Missing.Deeper.Still prints nothing instead of failing. Character constants are numbers ('é' is
// 233), and a leading 0 means octal, so 017 is 15. 18446744073709551615 does not fit a signed
// 64-bit integer and must come out as unsigned, without loss.
TEST(TemplateTest, TextFieldsAndLiterals) {
  runCases({
      {"plain text", "plain text"},
      {"", ""},
      {"{{.Str}} {{.Int}} {{.Neg}} {{.Uint}} {{.Float}} {{.True}}", "hello 42 -3 7 1.5 true"},
      {"{{.Nested.Inner.Deep}}", "deep"},
      {"[{{.Missing}}][{{.Nil}}][{{.Missing.Deeper.Still}}]", "[][][]"},
      {"{{.List}} {{.Map}} {{.EmptyList}}", "[a b c] map[a:1 b:2 c:3] []"},
      {"{{.Time}}", "2024-03-07 09:05:03.12 +0000 UTC"},
      {"{{.Time.Format \"Jan 2, 2006 at 15:04:05\"}} {{.Time.Year}} {{.Time.Month}} {{.Time.Unix}} {{.Time.UTC.Day}}",
       "Mar 7, 2024 at 09:05:03 2024 3 1709802303 7"},
      {"{{.Time.Before .Time}} {{.Time.Equal .Time}} {{.Time.IsZero}}", "false true false"},
      {"{{\"quoted\\t\\\"x\\\"\"}}|{{`raw\\n`}}", "quoted\t\"x\"|raw\\n"},
      {"{{'a'}} {{'\\n'}} {{'é'}}", "97 10 233"},
      {"{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-7}} {{+7}}", "31 15 15 5 1000 -7 7"},
      {"{{1.5e3}} {{0x1p-2}} {{.5}} {{1e6}} {{18446744073709551615}}", "1500 0.25 0.5 1e+06 18446744073709551615"},
      {"{{true}} {{false}}", "true false"},
  });
}

// Nothing is put between two adjacent actions. Req supplies its own text, <req>, which differs
// from its type name Req.
TEST(TemplateTest, DotPrintsWholeMap) {
  auto r = run("{{.Map}}{{.Req}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "map[a:1 b:2 c:3]<req>");
}

// A piped value becomes the last argument, so both Header forms make the same call. An unknown key
// under .Req.Meta prints nothing, whereas an unknown member of Req itself is an error, as
// ExecutionErrors shows.
TEST(TemplateTest, ObjectsAndMethods) {
  runCases({
      {"{{.Req.Method}} {{.Req.URL.Path}}", "GET /a/b"},
      {"{{.Req.Header \"Host\"}}", "hdr:Host"},
      {"{{\"Host\" | .Req.Header}}", "hdr:Host"},
      {"{{.Req.Join 1 \"x\" .Int}}", "1;x;42;"},
      {"{{.Req.Meta.title}}|{{.Req.Meta.missing}}", "T|"},
      {"{{with .Req}}{{.URL.Path}}{{end}}", "/a/b"},
      {"{{(.Req.URL).Path}} {{$r := .Req}}{{$r.Method}}", "/a/b GET"},
  });
}

// The dash is a trim marker when a space separates it from what follows, otherwise a sign: "{{-
// 3}}" prints 3 and "{{-3}}" prints -3. Trimming takes newlines and tabs as well as spaces. A
// comment without markers leaves the space on both sides, hence the two spaces in "a  b".
TEST(TemplateTest, Trimming) {
  runCases({
      {"a  {{- .Str -}}  \n b", "ahellob"},
      {"a {{- .Str}} b", "ahello b"},
      {"a {{.Str -}} b", "a hellob"},
      {"a {{/* comment */}} b", "a  b"},
      {"a {{- /* comment */ -}} b", "ab"},
      {"{{- 3}}", "3"},
      {"{{-3}}", "-3"},
      {"x {{.Int -}}\n\t y", "x 42y"},
  });
}

// The piped value goes after the written arguments. In the second case printf gets "x" and then
// 42, so %d meets a string and %s an int; such mismatches are reported inside the output and do
// not fail the run. In the third, "a" arrives after "b", giving "ba" and then "<ba>".
TEST(TemplateTest, Pipelines) {
  runCases({
      {"{{.Str | printf \"%s!\"}}", "hello!"},
      {"{{.Int | printf \"%d-%s\" \"x\"}}", "%!d(string=x)-%!s(int=42)"},
      {"{{\"a\" | printf \"%s%s\" \"b\" | printf \"<%s>\"}}", "<ba>"},
      {"{{(printf \"%d\" 5)}}{{len (print .Str)}}", "55"},
      {"{{(index .List 1)}}", "b"},
  });
}

// An assignment with = changes the variable of the enclosing scope, while := declares a new one.
// In the third case the if body sets the outer $x to 5 and prints $y, so the output is 9 and then
// 5. A variable declared in an if condition is still visible in its else branch. In the last case
// the right side is resolved before the new $x hides the old one.
TEST(TemplateTest, Variables) {
  runCases({
      {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "12"},
      {"{{$x := .Str}}{{with .Int}}{{$x}}{{.}}{{end}}", "hello42"},
      {"{{$x := 1}}{{if true}}{{$x = 5}}{{$y := 9}}{{$y}}{{end}}{{$x}}", "95"},
      {"{{range $i, $e := .List}}{{$i}}{{$e}}{{end}}", "0a1b2c"},
      {"{{range $e := .List}}{{$e}}{{end}}", "abc"},
      {"{{range .List}}{{$.Int}}{{end}}", "424242"},
      {"{{$x := 0}}{{range .Ints}}{{$x = .}}{{end}}{{$x}}", "3"},
      {"{{with $x := .Str}}{{$x}}{{end}}", "hello"},
      {"{{if $x := .Missing}}yes{{else}}no{{$x}}{{end}}", "no"},
      {"{{$x := 1}}{{$x := 2}}{{$x}}", "2"},
      {"{{$x := 1}}{{$x := $x}}{{$x}}", "1"},
  });
}

// Zero numbers, nil, the empty string and the empty list all count as false. A with or else with
// that is taken sets dot to its own value, which is why the ninth case prints 42. An else after
// else with belongs to the inner with, and one {{end}} closes the whole chain.
TEST(TemplateTest, Conditionals) {
  runCases({
      {"{{if .True}}y{{end}}{{if .False}}n{{end}}", "y"},
      {"{{if .Empty}}a{{else}}b{{end}}", "b"},
      {"{{if .False}}a{{else if .Nil}}b{{else if .Int}}c{{else}}d{{end}}", "c"},
      {"{{if .EmptyList}}a{{else if .Map}}m{{end}}", "m"},
      {"{{if 0}}a{{else if 0.0}}b{{else}}c{{end}}", "c"},
      {"{{if .Meta.title}}t{{else}}none{{end}}", "none"},
      {"{{with .Str}}{{.}}{{else}}none{{end}}", "hello"},
      {"{{with .Empty}}{{.}}{{else}}none{{end}}", "none"},
      {"{{with .Empty}}a{{else with .Int}}{{.}}{{else}}c{{end}}", "42"},
      {"{{with .Empty}}a{{else with .Nil}}b{{else}}c{{end}}", "c"},
  });
}

// A count n runs from 0 to n-1. With one variable or none, a map yields its values, not its keys.
// A break leaves the innermost range: for each letter the inner loop prints 1 and stops at 2, then
// the outer body prints the letter, giving "1a1b1c". In the last case index 0 is false, so no
// comma precedes the first element.
TEST(TemplateTest, Range) {
  runCases({
      {"{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $k, $v := .Map}}{{$k}}={{$v}};{{end}}", "a=1;b=2;c=3;"},
      {"{{range .Map}}{{.}}{{end}}", "123"},
      {"{{range 5}}{{.}}{{end}}", "01234"},
      {"{{range $i := 3}}{{$i}}{{end}}", "012"},
      {"{{range 0}}x{{else}}empty{{end}}", "empty"},
      {"{{range .EmptyList}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"{{range .Ints}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{range .Ints}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{range .List}}{{range $.Ints}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}{{.}}{{end}}", "1a1b1c"},
      {"{{range $i, $e := .List}}{{if $i}},{{end}}{{$e}}{{end}}", "a,b,c"},
  });
}

// Without an argument the called template runs with an empty dot, hence "<>". The recursive case
// prints the first element and passes on the rest, [a b c], [b c], [c], and ends when the empty
// list is false. Inside a called template $ is the argument of that call and not the caller's
// root, so "v" prints 2.
TEST(TemplateTest, DefineTemplateBlock) {
  runCases({
      {"{{define \"x\"}}<{{.}}>{{end}}{{template \"x\" .Str}}{{template \"x\"}}", "<hello><>"},
      {"{{define \"rec\"}}{{if .}}{{index . 0}}{{template \"rec\" slice . 1}}{{end}}{{end}}{{template \"rec\" .List}}",
       "abc"},
      {"{{block \"b\" .Int}}[{{.}}]{{end}}", "[42]"},
      {"{{define \"v\"}}{{$}}{{end}}{{$x := 1}}{{template \"v\" 2}}", "2"},
  });
}

TEST(TemplateTest, BlockIsOverriddenByLaterDefinition) {
  Template t("page");
  // The block both defines "title" and runs it in place, so the set now has two trees.
  ASSERT_FALSE(t.Parse("<{{block \"title\" .}}default{{end}}>"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "<default>");
  // The new "title" has content, so Parse replaces the block's default. The page is not parsed
  // again and still prints the new text, which requires {{template}} and {{block}} to find their
  // tree by name at run time.
  ASSERT_FALSE(t.Parse("{{define \"title\"}}custom{{end}}"));
  out.clear();
  ASSERT_FALSE(t.Execute(out, Value()));
  // The second text's top level is empty: the page itself stays.
  EXPECT_EQ(out, "<custom>");
  EXPECT_TRUE(t.Has("title"));
  EXPECT_TRUE(t.Has("page"));
  EXPECT_FALSE(t.Has("nope"));
  out.clear();
  ASSERT_FALSE(t.ExecuteTemplate(out, "title", Value()));
  EXPECT_EQ(out, "custom");
  // The lookup fails before anything is executed, so out is left as it was. The message names both
  // the tree asked for and the set.
  Error e = t.ExecuteTemplate(out, "nope", Value());
  EXPECT_EQ(e.message(), "template: no template \"nope\" associated with template \"page\"");
}

TEST(TemplateTest, DefinitionNamedLikeTheTemplate) {
  // An empty top level leaves the definition in place; one with content
  // conflicts with it.
  Template t("t");
  ASSERT_FALSE(t.Parse("  {{define \"t\"}}def{{end}}\n"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "def");
  Template t2("t");
  // The conflict arises because both trees come from one text. Across separate Parse calls, a
  // later tree with content replaces the earlier one.
  EXPECT_EQ(t2.Parse("{{define \"t\"}}def{{end}}top").message(),
            "template: t:1: multiple definition of template \"t\"");
}

// With more than two arguments eq compares the first with each of the others, so eq 2 1 3 2 is
// true. Numbers compare by value across kinds: 7 >= -3 must hold even though 7 is unsigned, which
// converting -3 to unsigned would break. The and and or functions return the operand that decided
// the result, not a bool: or 0 "" 3 gives 3, and or 0 "" gives the empty string, seen as the
// double space.
TEST(TemplateTest, ComparisonAndLogic) {
  runCases({
      {"{{eq 1 1}} {{eq 1 2}} {{eq 2 1 3 2}} {{eq \"a\" \"a\"}} {{eq .Int 42}}", "true false true true true"},
      {"{{eq 1 1.0}} {{eq .Uint 7}} {{eq .Neg .Uint}} {{eq 7 .Uint}}", "true true false true"},
      {"{{eq .Missing nil}} {{eq .Missing \"x\"}} {{ne .Str \"x\"}} {{ne 1 1}}", "true false true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} {{ge .Uint .Neg}} {{lt \"a\" \"b\"}} {{gt \"a\" \"b\"}}",
       "true true true true true false"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}} {{not .Str}}", "0 2 3  true false"},
      // Short-circuit: the failing call is never made.
      {"{{or 1 (index .List 9)}} {{and 0 (index .List 9)}}", "1 0"},
      {"{{if and .True (or .False .Str)}}yes{{end}}", "yes"},
      {"{{.True | and 1}} {{0 | or \"x\"}}", "true x"},
  });
}

// Strings are measured and indexed in bytes: é takes two, so "héllo" has length 6, and index 0 of
// "hello" is 104. print puts a space between two operands when neither is a string, so 1 2 "a" 3
// gives "1 2a3". It writes nil as <nil>, unlike a bare action, which writes nothing for an empty
// value. urlquery escapes é as its two UTF-8 bytes, %C3%A9.
TEST(TemplateTest, BuiltinFunctions) {
  runCases({
      {"{{len .Str}} {{len .List}} {{len .Map}} {{len \"héllo\"}} {{len .Missing}}", "5 3 3 6 0"},
      {"{{index .List 1}} {{index .Map \"b\"}} {{index .Map \"zz\"}}|{{index .Str 0}} {{index .Nested \"Inner\" \"Deep\"}}",
       "b 2 |104 deep"},
      {"{{index .Ints}} {{index .Missing \"x\"}}", "[1 2 3] "},
      {"{{slice .Str 1 3}} {{slice .Str 2}} {{slice .List 1}} {{slice .List 0 2 3}} {{slice .List}}",
       "el llo [b c] [a b] [a b c]"},
      {"{{print 1 2 \"a\" 3 \"b\" \"c\"}}|{{print nil}}|{{print}}", "1 2a3bc|<nil>|"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{printf \"%5.2f|%-4d|%04d|%x|%X|%o|%b|%c|%q|%t|%e|%g|%%|%v|%s\" 3.14159 7 42 255 255 8 5 65 \"hi\" true 1500.0 0.5 .List .Str}}",
       " 3.14|7   |0042|ff|FF|10|101|A|\"hi\"|true|1.500000e+03|0.5|%|[a b c]|hello"},
      {"{{printf \"%T %T %T %T %T %T %T %T %T\" 1 .Uint 1.5 \"s\" true .List .Map .Req nil}}",
       "int uint float64 string bool list map Req <nil>"},
      {"{{printf \"%d %s\" \"x\"}}", "%!d(string=x) %!s(MISSING)"},
      {"{{printf \"%q\" .List}} {{printf \"%x\" \"hi\"}} {{printf \"%v\" .Time}}",
       "[\"a\" \"b\" \"c\"] 6869 2024-03-07 09:05:03.12 +0000 UTC"},
      {"{{html .Html}}", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"{{html \"a\\x00b\"}} {{html .Missing}}|{{html 1 2}}", "a\uFFFDb |1 2"},
      {"{{js .Html}}", "\\u003Ca href\\u003D\\\"x\\\"\\u003E\\'\\u0026\\'\\u003C/a\\u003E"},
      {"{{js \"a\\\\b\\nc\\u2028é\"}}", "a\\\\b\\u000Ac\\u2028é"},
      {"{{urlquery \"a b&c=d/é~\"}}", "a+b%26c%3Dd%2F%C3%A9~"},
      {"{{call .Add 2 3}} {{.Int | call .Add 1}}", "5 43"},
  });
}

TEST(TemplateTest, HostFunctions) {
  FuncMap funcs;
  // The last argument is the piped one if there is any, so taking back() serves both {{upper
  // .Str}} and {{.Str | upper}}.
  funcs["upper"] = [](Args a) -> Result<Value> {
    std::string s = a.empty() ? "" : a.back().ToString();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which bytes above 127 become where char is signed.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return Value(s);
  };
  // Host functions take precedence over built-ins of the same name, so {{len .List}} prints "mine"
  // and not 3.
  funcs["len"] = [](Args) -> Result<Value> { return Value("mine"); };
  funcs["nothing"] = [](Args) -> Result<Value> { return Value(); };
  auto r = run("{{upper .Str}} {{.Str | upper}} {{len .List}} [{{nothing}}] {{(upper \"x\")}}", data(), funcs);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "HELLO HELLO mine [] X");
}

TEST(TemplateTest, SharedFunctionMapsLaterOnesWin) {
  auto library = std::make_shared<const FuncMap>(FuncMap{
      {"greet", [](Args) -> Result<Value> { return Value("library"); }},
      {"only", [](Args) -> Result<Value> { return Value("kept"); }},
  });
  Template t("t");
  // The two calls add two layers. "greet" is found in the later one, while "only" is still reached
  // in the library below it. The temporary map is copied by this overload, so it need not outlive
  // the statement.
  t.Funcs(library).Funcs(FuncMap{{"greet", [](Args) -> Result<Value> { return Value("own"); }}});
  ASSERT_FALSE(t.Parse("{{greet}} {{only}}"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "own kept");
  // The set holds the map it was given, not a copy.
  EXPECT_GT(library.use_count(), 1);
}

TEST(TemplateTest, Delimiters) {
  Template t("d");
  // Must come before Parse, which copies the delimiters into its options. From then on {{.Str}} is
  // ordinary text and is printed unchanged.
  t.Delims("[[", "]]");
  ASSERT_FALSE(t.Parse("{{.Str}} [[.Str]] [[- .Int -]] !"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, data()));
  EXPECT_EQ(out, "{{.Str}} hello42!");

  Template t2("d2");
  t2.Delims("<%", "%>");
  ASSERT_FALSE(t2.Parse("<%/* c */%><% if .True %>a<% else %>b<% end %>"));
  out.clear();
  ASSERT_FALSE(t2.Execute(out, data()));
  EXPECT_EQ(out, "a");
}

// Parse errors give the line but no column. Scope, function names and loop context are checked
// here and not at run time: $x is undefined after the {{end}} of the if that declared it, and a
// {{continue}} in the else branch of a range counts as outside the loop.
TEST(TemplateTest, ParseErrors) {
  struct ErrCase {
    const char* text;
    const char* want;
  };
  const ErrCase cases[] = {
      {"{{.Str", "template: t:1: unclosed action"},
      {"a\n{{if .X}}", "template: t:2: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{nofunc 1}}", "template: t:1: function \"nofunc\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"{{'a}}", "template: t:1: unterminated character constant"},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"{{/* x */ .X}}", "template: t:1: comment ends before closing delimiter"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .L}}{{else}}{{continue}}{{end}}", "template: t:1: {{continue}} outside {{range}}"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{.X | }}", "template: t:1: missing value for command"},
      {"{{3 | 4}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{1)}}", "template: t:1: unexpected \")\" in operand"},
      {"{{1x}}", "template: t:1: bad number syntax: \"1x\""},
      {"{{99999999999999999999}}", "template: t:1: integer overflow: \"99999999999999999999\""},
      {"{{#}}", "template: t:1: unrecognized character in action: \"#\""},
      {"{{\"a\".X}}", "template: t:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "template: t:1: {{define}} is only allowed at the top level"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "template: t:1: multiple definition of template \"a\""},
      {"{{define a}}{{end}}", "template: t:1: unexpected \"a\" in define clause"},
      {"{{template}}", "template: t:1: unexpected right delimiter in template clause"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{$a, $b := 1}}", "template: t:1: too many declarations in command"},
      {"{{.X := 1}}", "template: t:1: unexpected \":=\" in operand"},
  };
  for (const ErrCase& c : cases) {
    Template t("t");
    Error e = t.Parse(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.message(), c.want) << c.text;
  }
}

// Execution errors give line and column, the tree being run and the source of the failing part.
// Columns count from 0, so in "{{.Req.Nope}}" the expression is at 2, after the delimiter, while a
// failing {{template}} is reported at its opening delimiter, 0. Long source is shortened: the last
// case shows its first 20 characters and then "...".
TEST(TemplateTest, ExecutionErrors) {
  struct ErrCase {
    const char* text;
    const char* want;
  };
  const ErrCase cases[] = {
      {"{{.Req.Nope}}", "template: t:1:2: executing \"t\" at <.Req.Nope>: can't evaluate field Nope in type Req"},
      {"ab\ncd{{.Str.Len}}", "template: t:2:4: executing \"t\" at <.Str.Len>: can't evaluate field Len in type string"},
      {"{{index .List 5}}", "template: t:1:2: executing \"t\" at <index .List 5>: error calling index: index out of range: 5"},
      {"{{slice .Str 3 1}}", "template: t:1:2: executing \"t\" at <slice .Str 3 1>: error calling slice: invalid slice index: 3 > 1"},
      {"{{slice .Str 0 1 2}}", "template: t:1:2: executing \"t\" at <slice .Str 0 1 2>: error calling slice: cannot 3-index slice a string"},
      {"{{len 3}}", "template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{lt 1 \"a\"}}", "template: t:1:2: executing \"t\" at <lt 1 \"a\">: error calling lt: incompatible types for comparison"},
      {"{{lt .List 1}}", "template: t:1:2: executing \"t\" at <lt .List 1>: error calling lt: invalid type for comparison"},
      {"{{eq \"1\" 1}}", "template: t:1:2: executing \"t\" at <eq \"1\" 1>: error calling eq: incompatible types for comparison"},
      {"{{eq .List .List}}", "template: t:1:2: executing \"t\" at <eq .List .List>: error calling eq: non-comparable type list"},
      {"{{not 1 2}}", "template: t:1:2: executing \"t\" at <not 1 2>: error calling not: wrong number of args for not: want 1 got 2"},
      {"{{and}}", "template: t:1:2: executing \"t\" at <and>: wrong number of args for and: want at least 1 got 0"},
      {"{{call .NilFunc}}", "template: t:1:2: executing \"t\" at <call .NilFunc>: error calling call: call of nil"},
      {"{{call .Str}}", "template: t:1:2: executing \"t\" at <call .Str>: error calling call: non-function of type string"},
      {"{{call .Add 1}}", "template: t:1:2: executing \"t\" at <call .Add 1>: error calling call: add wants 2 args"},
      {"{{.Str 1}}", "template: t:1:2: executing \"t\" at <.Str 1>: Str is not a method but has arguments"},
      {"{{1 2}}", "template: t:1:2: executing \"t\" at <1 2>: can't give argument to non-function 1"},
      {"{{.Req.URL.Path 1}}", "template: t:1:2: executing \"t\" at <.Req.URL.Path 1>: error calling Path: Path takes no arguments"},
      {"{{range .Str}}{{end}}", "template: t:1:8: executing \"t\" at <.Str>: range can't iterate over hello"},
      {"{{range $i, $e := 3}}{{end}}", "template: t:1:8: executing \"t\" at <$i, $e := 3>: can't use 3 to iterate over more than one variable"},
      {"{{template \"none\"}}", "template: t:1:0: executing \"t\" at <{{template \"none\"}}>: template \"none\" not defined"},
      {"{{.Time.Nope}}", "template: t:1:2: executing \"t\" at <.Time.Nope>: can't evaluate field Nope in type time"},
      {"{{.Time.Format}}", "template: t:1:2: executing \"t\" at <.Time.Format>: wrong number of args for Format: want 1 got 0"},
      {"{{printf 1}}", "template: t:1:2: executing \"t\" at <printf 1>: error calling printf: wrong type for value; expected string; got int"},
      {"{{define \"d\"}}\n {{.Str.X}}{{end}}{{template \"d\" .}}",
       "template: t:2:3: executing \"d\" at <.Str.X>: can't evaluate field X in type string"},
      {"{{index .Long 0 1 2 3 4 5 6 7 8 9 10 11}}",
       "template: t:1:2: executing \"t\" at <index .Long 0 1 2 3 ...>: error calling index: index out of range: 0"},
  };
  Map m = data().map();
  // An empty list, so the first index, 0, is already out of range. The key is added to a copy of
  // the shared data, and the other cases still find their usual fields.
  m["Long"] = Value(List{});
  Value d(std::move(m));
  for (const ErrCase& c : cases) {
    auto r = run(c.text, d);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(TemplateTest, ExecutionKeepsWhatWasWrittenBeforeAnError) {
  Template t("t");
  ASSERT_FALSE(t.Parse("before {{index .List 9}} after"));
  // A non-empty start shows that Execute appends, and that a failure removes neither the earlier
  // content nor the text written before the failing action.
  std::string out = "prefix:";
  EXPECT_TRUE(t.Execute(out, data()));
  EXPECT_EQ(out, "prefix:before ");
}

TEST(TemplateTest, FunctionErrorsKeepTheirCause) {
  FuncMap funcs;
  // The payload must survive the wrapping that adds the position and "error calling fail", so that
  // a caller can still read the status with As.
  funcs["fail"] = [](Args) -> Result<Value> { return Error::WithPayload("not found", StatusPayload(404)); };
  // Called directly, through a pipe, and as an argument of another call. In the last form the
  // message must still blame fail and not printf.
  for (const char* text : {"{{fail}}", "{{.Str | fail}}", "{{printf \"%s\" (fail)}}"}) {
    auto r = run(text, data(), funcs);
    ASSERT_FALSE(r.ok());
    const StatusPayload* p = As<StatusPayload>(r.error());
    ASSERT_NE(p, nullptr) << text;
    EXPECT_EQ(p->status, 404);
    EXPECT_NE(r.error().message().find("error calling fail: not found"), std::string::npos);
  }
  // A host method's error, and one raised inside a nested template.
  auto r = run("{{define \"x\"}}{{.Req.Fail}}{{end}}{{template \"x\" .}}");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<StatusPayload>(r.error()), nullptr);
  EXPECT_EQ(As<StatusPayload>(r.error())->status, 418);
  // The error keeps the inner position and tree name as it passes up through {{template}}. Column
  // 16 is the 14 bytes of {{define "x"}} plus the opening delimiter.
  EXPECT_EQ(r.error().message(), "template: t:1:16: executing \"x\" at <.Req.Fail>: error calling Fail: teapot");
}

TEST(TemplateTest, ParseWhileExecutingImportsDefinitions) {
  Template t("page");
  FuncMap funcs;
  funcs["import"] = [&t](Args a) -> Result<Value> {
    // Parse locks the set's mutex, so the executor must not hold it while a function runs; a
    // std::mutex locked again by the same thread would typically deadlock. TemplateSet::find
    // releases it before returning the tree.
    if (Error e = t.Parse(a[0].string())) return e;
    return Value("");
  };
  t.Funcs(funcs);
  // "greet" does not exist when this text is parsed, but import has added it by the time
  // {{template}} runs. The delimiters inside the backquotes belong to the string and do not end
  // the action. import returns an empty string, so its own action prints nothing.
  ASSERT_FALSE(t.Parse("{{import `{{define \"greet\"}}hi {{.}}{{end}}`}}{{template \"greet\" \"bob\"}}!"));
  std::string out;
  Error e = t.Execute(out, Value());
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(out, "hi bob!");
  // Importing a text whose top level has content replaces the running
  // tree; the running execution finishes on the old one.
  Template t2("self");
  FuncMap f2;
  f2["reparse"] = [&t2](Args) -> Result<Value> {
    if (Error e = t2.Parse("new")) return e;
    return Value("");
  };
  t2.Funcs(f2);
  // The old tree must still run its range after reparse has overwritten the set's entry. The
  // shared_ptr held by Execute keeps it alive, so this run prints 012 and the next one finds the
  // new tree.
  ASSERT_FALSE(t2.Parse("old {{reparse}}{{range 3}}{{.}}{{end}}"));
  out.clear();
  ASSERT_FALSE(t2.Execute(out, Value()));
  EXPECT_EQ(out, "old 012");
  out.clear();
  ASSERT_FALSE(t2.Execute(out, Value()));
  EXPECT_EQ(out, "new");
}

TEST(TemplateTest, FunctionResultsChainAndRangeAssigns) {
  FuncMap funcs;
  funcs["meta"] = [](Args) -> Result<Value> { return Value(Map{{"title", Value("T")}}); };
  funcs["req"] = [](Args) -> Result<Value> {
    return Value(std::shared_ptr<const Object>(std::make_shared<Req>()));
  };
  // A field after a function name applies to the result of the call, and an argument goes to the
  // last member in the chain: "X" is passed to Header, not to req. The range uses = and so writes
  // to the outer variables, which keep the last index and element, 2 and c, after the loop.
  auto r = run("{{meta.title}} {{(meta).title}} {{req.URL.Path}} {{req.Header \"X\"}} {{meta.none}}|"
               "{{$i := 0}}{{$e := 0}}{{range $i, $e = .List}}{{end}}{{$i}}{{$e}}",
               data(), funcs);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "T T /a/b hdr:X |2c");
}

TEST(TemplateTest, ObjectsDecideTheirTruthAndText) {
  // Overrides Truth, which decides the if, but gives no text of its own, so printing falls back to
  // the type name "Flag". Member returns nullopt for each name, meaning that the object has no
  // such member.
  class Flag final : public Object {
   public:
    explicit Flag(bool on) : on_(on) {}
    std::string_view TypeName() const override { return "Flag"; }
    std::optional<Result<Value>> Member(std::string_view, Args) const override { return std::nullopt; }
    bool Truth() const override { return on_; }

   private:
    bool on_;
  };
  Value d(Map{{"On", Value(std::shared_ptr<const Object>(std::make_shared<Flag>(true)))},
              {"Off", Value(std::shared_ptr<const Object>(std::make_shared<Flag>(false)))}});
  auto r = run("{{if .On}}on{{end}}{{if .Off}}off{{end}} {{.On}} {{printf \"%v|%d|%T\" .Off nil .On}}", d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "on Flag Flag|%!d(<nil>)|Flag");
}

TEST(TemplateTest, ExecuteWithoutParse) {
  Template t("none");
  std::string out;
  // Without a Parse the set has no tree of the template's own name, so Execute reports that before
  // it reaches the executor.
  EXPECT_EQ(t.Execute(out, Value()).message(), "template: \"none\" is an incomplete or empty template");
}

TEST(TemplateTest, ValuePrintingAndTruth) {
  EXPECT_EQ(Value().ToString(), "");
  // Nil is empty when printed alone but <nil> inside a list, where an empty string would make the
  // element vanish.
  EXPECT_EQ(Value(List{Value(), Value(1), Value("x")}).ToString(), "[<nil> 1 x]");
  EXPECT_EQ(Value(Map{{"k", Value(List{Value(true)})}}).ToString(), "map[k:[true]]");
  EXPECT_EQ(Value(2.0).ToString(), "2");
  EXPECT_EQ(Value(uint64_t{18446744073709551615ULL}).ToString(), "18446744073709551615");
  EXPECT_EQ(Value(Time::Date(2006, 1, 2, 15, 4, 5, 0, Location::Fixed("MST", -7 * 3600))).ToString(),
            "2006-01-02 15:04:05 -0700 MST");
  EXPECT_EQ(Sprintf("%v|%5s|%d", Value("x"), Value("ab"), Value(3)), "x|   ab|3");
  Value deep("x");
  // Printing stops descending at a fixed depth instead of recursing through 5000 levels. The
  // result is 1000 opening brackets, "..." in place of the deeper value, and 1000 closing
  // brackets, 2003 characters in all.
  for (int i = 0; i < 5000; i++) deep = Value(List{deep});
  std::string printed = deep.ToString();
  EXPECT_EQ(printed.find("..."), 1000u);
  EXPECT_EQ(printed.size(), 1000 + 3 + 1000u);
  EXPECT_FALSE(Value(0.0).Truth());
  EXPECT_FALSE(Value(uint64_t{0}).Truth());
  EXPECT_FALSE(Value(Function()).Truth());
  // Time has no false value: even a default-constructed one is true. Likewise a list is judged by
  // its length, so one holding just nil is true.
  EXPECT_TRUE(Value(Time()).Truth());
  EXPECT_TRUE(Value(List{Value()}).Truth());
  EXPECT_EQ(Value(Function([](Args) -> Result<Value> { return Value(); })).TypeName(), "func");
}

TEST(TemplateTest, LargePageRendersCompletely) {
  std::string text;
  for (int i = 0; i < 40; i++) {
    text += std::string(200, 'x');
    text += "{{if .True}}{{.Str | html}}{{end}}{{range .List}}<{{.}}>{{end}}";
  }
  auto r = run(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Each round gives 200 x, "hello" (5, unchanged by html) and "<a><b><c>" (9), so 40 rounds make
  // 40 * 214 = 8560 bytes. A lost or repeated piece of output would change the total.
  EXPECT_EQ(r->size(), 40u * (200 + 5 + 9));
}

}  // namespace
}  // namespace ferni::lib::tmpl
