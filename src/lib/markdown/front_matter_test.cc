/*
 * Checks the front matter splitter and its three decoders through the one public entry point.
 * Table-driven cases cover where the block starts and ends and how failures are worded; separate
 * tests decode a larger block per format. Metadata is compared as encoded JSON text, so types,
 * values and member order are checked together.
 */
#include "lib/markdown/front_matter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/encode.h"

namespace ferni::lib::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns metadata into one comparable string. Missing metadata and encoding errors come out in
// angle brackets, which no encoded object starts with, so they cannot pass for a match.
std::string metaJSON(const FrontMatter& fm) {
  if (!fm.meta) return "<none>";
  json::EncodeOptions opts;
  opts.escape_html = false;
  Result<std::string> s = json::Encode(*fm.meta, opts);
  return s ? *s : "<" + s.error().message() + ">";
}

// One input with the metadata and body it must split into. The views refer to string literals,
// which outlive the table.
struct SplitCase {
  const char* name;
  std::string_view text;
  const char* meta;  // encoded JSON, or "<none>"
  std::string_view body;
};

// The cases pin the boundary rules: the opening line is compared whole after trimming, so ---- is
// no fence, while a closing fence needs just the start of a line, so ----- closes and leaves -- in
// the body. Inputs without front matter must come back unchanged.
TEST(FrontMatterTest, FindsAndCutsTheBlock) {
  const SplitCase cases[] = {
      {"yaml", "---\ntitle: x\n---\nHello", R"({"title":"x"})", "\nHello"},
      {"blank lines first", "\n  \n\t\n---\ntitle: x\n---\nHello", R"({"title":"x"})", "\nHello"},
      {"fence with trailing spaces", "---   \na: 1\n---\n", R"({"a":1})", "\n"},
      {"crlf", "---\r\na: b\r\n---\r\nbody\r\n", R"({"a":"b"})", "\r\nbody\r\n"},
      {"four dashes are no fence", "----\na: 1\n----\nx", "<none>", "----\na: 1\n----\nx"},
      {"closed by dots", "---\na: 1\n...\nrest", R"({"a":1})", "\nrest"},
      {"closed by five dashes", "---\na: 1\n-----\nrest", R"({"a":1})", "--\nrest"},
      {"earliest yaml closer wins", "---\na: 1\n...\nb: 2\n---\nc", R"({"a":1})", "\nb: 2\n---\nc"},
      {"fence inside a line does not close", "---\na: x---\n---\nz", R"({"a":"x---"})", "\nz"},
      {"empty yaml block", "---\n---\nbody", "{}", "\nbody"},
      {"toml", "+++\ntitle = \"T\"\n+++\n# Doc\n", R"({"title":"T"})", "\n# Doc\n"},
      {"json", "{\n\"title\": \"J\",\n\"n\": 2\n}\nbody", R"({"title":"J","n":2})", "\nbody"},
      {"json closer with more on its line", "{\n\"a\": 1\n} tail\nbody", R"({"a":1})", " tail\nbody"},
      {"one-line json is not front matter", "{\"a\": 1}\nbody", "<none>", "{\"a\": 1}\nbody"},
      {"only line, no line feed", "---", "<none>", "---"},
      {"only blank lines", "\n\n  \n", "<none>", "\n\n  \n"},
      {"empty", "", "<none>", ""},
      {"plain markdown", "# Title\n\n---\n", "<none>", "# Title\n\n---\n"},
      {"body ending at the fence", "+++\na = 1\n+++", R"({"a":1})", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FrontMatter> fm = ExtractFrontMatter(c.text);
    // The checks below dereference the result, so a failure ends the test here; the trace names
    // the case.
    ASSERT_TRUE(fm.ok()) << fm.error().message();
    EXPECT_EQ(metaJSON(*fm), c.meta);
    EXPECT_EQ(fm->body, c.body);
  }
}

// Decoder errors count lines from the opening fence's line feed, so their
// line numbers are those of the document when the fence is its first line.
TEST(FrontMatterTest, Failures) {
  // The expected message is a prefix, because its rest may come from yaml-cpp, toml++ or the JSON
  // parser.
  struct Case {
    const char* name;
    std::string_view text;
    const char* message_start;
  } cases[] = {
      {"unterminated yaml", "---\na: 1\n", "unterminated front matter"},
      {"unterminated toml", "+++\na = 1\n---\n", "unterminated front matter"},
      {"unterminated json", "{\n\"a\": 1\n", "unterminated front matter"},
      {"fence only with line feed", "---\n", "unterminated front matter"},
      {"bad yaml", "---\na: [1, 2\n---\n", "yaml-cpp: error at line"},
      {"yaml list at the top", "---\n- a\n- b\n---\n", "yaml: front matter must be a mapping"},
      {"yaml bad explicit int", "---\nn: !!int abc\n---\n", "yaml: line 2: cannot decode \"abc\" as !!int"},
      {"yaml non-scalar key", "---\n? [a]\n: b\n---\n", "yaml: line 2: mapping keys must be scalars"},
      {"yaml merge of a scalar", "---\na: 1\n<<: [{b: 2}, 3]\n---\n", "yaml: line 3: map merge requires a mapping"},
      {"bad toml", "+++\na = \n+++\n", "toml: line 2, column 5"},
      {"toml duplicate key", "+++\na = 1\na = 2\n+++\n", "toml: line 3"},
      {"bad json", "{\n\"a\": 1,\n}\n", "invalid character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FrontMatter> fm = ExtractFrontMatter(c.text);
    ASSERT_FALSE(fm.ok());
    EXPECT_THAT(fm.error().message(), StartsWith(c.message_start));
  }
}

// 0x1F gives 31. 18446744073709551616 is 2^64, one past the largest unsigned value, so it becomes
// a double and prints as 18446744073709552000. An unquoted yes stays text, and quotes keep 123 and
// true as strings.
TEST(FrontMatterTest, DecodesYAMLValues) {
  Result<FrontMatter> fm = ExtractFrontMatter(
      "---\n"
      "s: plain text\n"
      "q: \"123\"\n"
      "sq: 'true'\n"
      "i: 42\n"
      "neg: -7\n"
      "hex: 0x1F\n"
      "big: 18446744073709551616\n"
      "f: 2.5\n"
      "e: 1e3\n"
      "inf: .inf\n"
      "b: True\n"
      "yes_is_text: yes\n"
      "n: ~\n"
      "empty:\n"
      "date: 2024-01-02\n"
      "ts: 2024-01-02T03:04:05Z\n"
      "tagged: !!str 12\n"
      "list: [1, two, {k: v}]\n"
      "nested:\n"
      "  a:\n"
      "    - x\n"
      "1: numeric key\n"
      "---\n");
  ASSERT_TRUE(fm.ok()) << fm.error().message();
  // Whole strings are compared, so members must also keep their document order.
  EXPECT_EQ(metaJSON(*fm),
            R"({"s":"plain text","q":"123","sq":"true","i":42,"neg":-7,"hex":31,"big":18446744073709552000,)"
            R"("f":2.5,"e":1000,"inf":".inf","b":true,"yes_is_text":"yes","n":null,"empty":null,)"
            R"("date":"2024-01-02","ts":"2024-01-02T03:04:05Z","tagged":"12","list":[1,"two",{"k":"v"}],)"
            R"("nested":{"a":["x"]},"1":"numeric key"})");
}

// Both merged mappings hold b: the first in the list wins with 2, and the mapping's own a beats
// the merged one. An alias used as a value is expanded in full.
TEST(FrontMatterTest, YAMLMergeKeysAndAliases) {
  Result<FrontMatter> fm = ExtractFrontMatter(
      "---\n"
      "base: &b {a: 1, b: 2}\n"
      "other: &o {b: 9, c: 3}\n"
      "derived:\n"
      "  <<: [*b, *o]\n"
      "  a: own\n"
      "copy: *b\n"
      "---\n");
  ASSERT_TRUE(fm.ok()) << fm.error().message();
  EXPECT_EQ(metaJSON(*fm), R"({"base":{"a":1,"b":2},"other":{"b":9,"c":3},)"
                           R"("derived":{"a":"own","b":2,"c":3},"copy":{"a":1,"b":2}})");
}

// Aliases share nodes: a few lines can stand for an exponential or a cyclic
// tree. Both must fail cleanly instead of exhausting memory or the stack.
TEST(FrontMatterTest, YAMLAliasBombsFail) {
  // Each level lists the one before it ten times. Converted, a0 counts 11 values, a1 111, a2 1111
  // and a3 11111; with the root that makes 12345. a4 alone would add 111111, so the limit of
  // 100000 is hit inside it.
  std::string bomb = "---\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  bomb += "---\n";
  Result<FrontMatter> fm = ExtractFrontMatter(bomb);
  ASSERT_FALSE(fm.ok());
  EXPECT_THAT(fm.error().message(), HasSubstr("too many values"));

  // The sequence contains itself and adds one value per level, so the depth limit of 500 is passed
  // long before the value limit.
  Result<FrontMatter> cyclic = ExtractFrontMatter("---\na: &x [*x]\n---\n");
  ASSERT_FALSE(cyclic.ok());
  EXPECT_THAT(cyclic.error().message(), HasSubstr("nested too deeply"));
}

// Dates and times become strings in their TOML notation, and the infinity becomes text because
// JSON has no number for it.
TEST(FrontMatterTest, DecodesTOMLValues) {
  Result<FrontMatter> fm = ExtractFrontMatter(
      "+++\n"
      "title = \"T\"\n"
      "n = 3\n"
      "f = 0.5\n"
      "inf = -inf\n"
      "ok = false\n"
      "odt = 1979-05-27T07:32:00Z\n"
      "ldt = 1979-05-27T07:32:00\n"
      "ld = 1979-05-27\n"
      "lt = 07:32:00\n"
      "tags = [\"a\", \"b\"]\n"
      "[params]\n"
      "x = 1\n"
      "+++\n");
  ASSERT_TRUE(fm.ok()) << fm.error().message();
  // toml++ keeps table keys sorted.
  EXPECT_EQ(metaJSON(*fm),
            R"({"f":0.5,"inf":"-inf","ld":"1979-05-27","ldt":"1979-05-27T07:32:00","lt":"07:32:00","n":3,)"
            R"("odt":"1979-05-27T07:32:00Z","ok":false,"params":{"x":1},"tags":["a","b"],"title":"T"})");
}

// The outer braces stand at the start of lines of their own; the inner ones do not, so they cannot
// close the block. 2.50 is re-encoded from a double as 2.5.
TEST(FrontMatterTest, DecodesJSONValues) {
  Result<FrontMatter> fm = ExtractFrontMatter("{\n\"a\": [1, 2.50, {\"b\": null}],\n\"t\": true\n}\n");
  ASSERT_TRUE(fm.ok()) << fm.error().message();
  EXPECT_EQ(metaJSON(*fm), R"({"a":[1,2.5,{"b":null}],"t":true})");
}

}  // namespace
}  // namespace ferni::lib::markdown
