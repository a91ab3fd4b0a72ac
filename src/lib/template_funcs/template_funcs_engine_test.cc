// The library as templates use it: pipelines hand their value over as the
// last argument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/template/template.h"
#include "lib/template_funcs/template_funcs.h"
#include "lib/time/clock.h"
#include "lib/time/scoped_tz_for_test.h"

namespace ferni::lib::tmpl {
namespace {

using ::testing::HasSubstr;

// Parse and execution failures come back through the same Result, so a caller can tell them apart
// only by the message.
Result<std::string> run(std::string_view text, const Value& data) {
  Template t("page");
  t.Funcs(TextFunctions());
  if (Error e = t.Parse(text)) return e;
  std::string out;
  if (Error e = t.Execute(out, data)) return e;
  return out;
}

TEST(TemplateFuncsEngineTest, Pipelines) {
  // The date function converts to local time, so the zone must be fixed for its output to be the
  // same on every machine.
  ScopedTZ tz("UTC0");
  ManualClock clock(Time::FromUnix(1'700'000'000));
  // Declared after the clock, so it is destroyed first and the previous clock is back in place
  // before this one goes away.
  ScopedDefaultClock use(clock);
  // The spaces around name make trim matter, and missing is left out on purpose of the templates
  // that read it. The time in when lies 90 seconds before the clock, so ago gives 1m30s and date
  // gives 22:11, from 22:11:50.
  Value data = Map{{"name", "  x-Widget "}, {"tags", List{"a", "b"}}, {"meta", Map{{"title", "hello world"}}},
                   {"n", 7}, {"json", R"({"k":[1,2.5]})"}, {"when", Time::FromUnix(1'700'000'000 - 90)}};
  // In the append row, len .tags still gives 2 after "c" was appended, which shows that the
  // template's own data is unchanged. The add row sums 1, 2 and the piped-in style subject n, 7,
  // to 10.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({{.name | trim | trimPrefix "x-" | upper}})", "WIDGET"},
      {R"({{.missing | default "none"}} {{.name | default "none" | trim}})", "none x-Widget"},
      {R"({{.meta.title | title}}; {{.meta.nothing | default "untitled"}})", "Hello World; untitled"},
      {R"({{join ", " .tags}}|{{.tags | join "+"}})", "a, b|a+b"},
      {R"({{$p := split "/" "a/b/c"}}{{$p._1}} {{len $p}})", "b 3"},
      {R"({{range $i, $v := list 1 "two" 3.5}}{{$i}}={{$v}};{{end}})", "0=1;1=two;2=3.5;"},
      {R"({{$d := dict "b" 2 "a" 1}}{{range $k, $v := $d}}{{$k}}{{$v}}{{end}} {{get $d "a"}} {{hasKey $d "z"}})",
       "a1b2 1 false"},
      {R"({{keys .meta | join ","}} {{first .tags}}{{last .tags}} {{append .tags "c" | join ""}} {{len .tags}})",
       "title ab abc 2"},
      {R"({{add 1 2 .n}} {{sub .n 10}} {{mul 2 3}} {{div .n 2}} {{mod .n 4}} {{max 1 .n 3}} {{min 4 .n}})",
       "10 -3 6 3 3 7 4"},
      {R"({{"42" | atoi | add 1}} {{atoi "x"}})", "43 0"},
      {R"({{if empty .missing}}empty{{end}} {{coalesce .missing "" "first"}} {{ternary "on" "off" (eq .n 7)}})",
       "empty first on"},
      {R"({{.tags | toJson}} {{(fromJson .json).k | toJson}} {{fromJson "nope" | toJson}})", R"(["a","b"] [1,2.5] null)"},
      {R"({{"hi" | b64enc}} {{"aGk=" | b64dec}})", "aGk= hi"},
      {R"x({{regexMatch "^x-" (trim .name)}} {{regexReplaceAll "(\\w+)-(\\w+)" "ab-cd" "$2.$1"}})x", "true cd.ab"},
      {R"({{"abcdef" | substr 1 3}} {{"abcdef" | trunc 2}} {{"abcdef" | trunc -2}} {{"ab" | repeat 3}})",
       "bc ab ef ababab"},
      {R"({{"a\nb" | indent 2}})", "  a\n  b"},
      {R"({{quote "a" 1}} {{squote "b"}} {{"x" | contains "x"}} {{"a.go" | hasSuffix ".go"}})", R"("a" "1" 'b' true true)"},
      {R"({{"aXbX" | replace "X" "-"}} {{"file.tar.gz" | trimSuffix ".gz"}} {{"Ab" | lower}})", "a-b- file.tar ab"},
      {R"({{date "2006-01-02 15:04" .when}} {{.when | ago}} {{now | date "Jan 2"}})", "2023-11-14 22:11 1m30s Nov 14"},
      {R"({{toString 5 | printf "%q"}})", R"("5")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> out = run(c.text, data);
    // A template that fails ends the whole test here, while a wrong output below is recorded and
    // the loop goes on.
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(TemplateFuncsEngineTest, FunctionErrorsStopTheTemplate) {
  // The wanted texts are fragments of the message. The repeat row asks for 100,000,000 times 3
  // bytes, far above the 16,777,216 allowed, and its fragment stops before the numbers.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{div 1 0}}", "div: division by zero"},
      {R"({{upper (list 1)}})", "upper: expected a string, got list"},
      {R"({{repeat 100000000 "abc"}})", "repeat: result of"},
      {R"({{"x" | regexMatch "("}})", "regexMatch: error parsing regexp"},
      {R"({{dict "a"}})", "dict: odd number of arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> out = run(c.text, Value());
    // The output is read only when the assertion fails, which is when the Result does hold a
    // string.
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_THAT(out.error().message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace ferni::lib::tmpl
