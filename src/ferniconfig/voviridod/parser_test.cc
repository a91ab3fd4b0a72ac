/*
 * Parses small Voviridod texts and compares the outcome as text. describe flattens the blocks to
 * one line apiece, parseOK demands a parse without error, and the tables pair an input with its
 * expected blocks or its full error message, position included. The inputs of parseOK and of the
 * error table also go through ExpectFormatProperties, so a new row there tests the formatter as
 * well. The environment tests share variables that the fixture sets in the process and removes
 * again.
 */
#include "ferniconfig/voviridod/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ferniconfig/voviridod/envvars.h"
#include "ferniconfig/voviridod/format_property_test.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// Blocks as text: "keys|seg1 tokens|seg2 tokens" per block, braces noted.
std::string describe(const std::vector<ServerBlock>& blocks) {
  std::string out;
  for (const ServerBlock& b : blocks) {
    if (b.is_named_route) out += "route ";
    if (b.has_braces) out += "braced ";
    std::string keys;
    // The comma depends on keys being non-empty, so an empty key at the front leaves no trace: [a]
    // stands for the key a as well as for an empty key followed by a.
    for (const std::string& k : b.GetKeysText()) keys += (keys.empty() ? "" : ",") + k;
    out += "[" + keys + "]";
    for (const Segment& seg : b.segments) {
      out += " |";
      // Quoting is not shown: a quoted "{" prints like a bare one.
      for (const Token& t : seg.tokens) out += " " + t.text;
    }
    out += "\n";
  }
  return out;
}

// A failed expectation does not end the test, since a gtest ASSERT cannot be used in a function
// that returns a value. Callers that index the result therefore assert its size first.
std::vector<ServerBlock> parseOK(std::string_view input) {
  ExpectFormatProperties(input);
  ParseResult r = Parse("Testfile", input);
  EXPECT_TRUE(r.error.ok()) << input << ": " << r.error.message();
  return r.blocks;
}

TEST(ParserTest, Blocks) {
  // A brace on the line after the key opens the block but leaves has_braces false. Snippet
  // definitions yield no block of their own. The body of a named route becomes a single segment
  // that starts with the route's name and keeps its braces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a {\n\tdir x\n\tdir2 {\n\t\tsub\n\t}\n}\nb {\n}", "braced [a] | dir x | dir2 { sub }\nbraced [b]\n"},
      {"site\n{\n\tdir\n}", "[site] | dir\n"},
      {"a,\nb {\n\tx\n}", "braced [a,b] | x\n"},
      {"a b, c\n", "[a,b,c]\n"},
      {"only keys here", "[only,keys,here]\n"},
      {"site\ndir a\ndir2 b c", "[site] | dir a | dir2 b c\n"},
      {"{\n\topt\n}\nsite {\n}", "braced [] | opt\nbraced [site]\n"},
      {"a {\n\tx \"{\" \"}\" y {} z\n}", "braced [a] | x { } y {} z\n"},
      {"(snip) {\n\tx\n}\na {\n}", "braced [a]\n"},
      {"&(route) {\n\tx {\n\t}\n}", "route braced [route] | route { x { } }\n"},
      {"&() {\n}\n() {\n}", "route braced [] |  { }\n"},  // the route's name is empty
      {"\"\" a {\n}", "braced [a]\n"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(describe(parseOK(input)), want) << input;
}

TEST(ParserTest, Errors) {
  // Messages are compared whole, so a row pins the reported line too. Where the input just stops,
  // that is the line of the last token: 3 for the unclosed block around c. Quoting @m does not
  // lift the ban on global matchers. The chain [''] belongs to tokens that no import brought in.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a { b }", "Unexpected '}' because no matching opening brace, at Testfile:1"},
      {"a, {\n}", "Expected another address but had '{' - check for extra comma, at Testfile:1"},
      {"a,b {\n}", "Site addresses cannot contain a comma ',': 'a,b' - put a space after the comma to separate site "
                   "addresses, at Testfile:1"},
      {"a{ {\n}", "Site addresses cannot end with a curly brace: 'a{' - put a space between the token and the "
                  "brace, at Testfile:1"},
      {"a,", "unexpected EOF, at Testfile:1"},
      {"@m {\n}", "request matchers may not be defined globally, they must be in a site block; found @m, at "
                  "Testfile:1"},
      {"\"@m\" {\n}", "request matchers may not be defined globally, they must be in a site block; found @m, at "
                      "Testfile:1"},
      {"(s) {\n}\n(s) {\n}", "redeclaration of previously declared snippet s, at Testfile:3"},
      {"a {\n\tb { c\n\t}\n}", "Unexpected next token after '{' on same line, at Testfile:2"},
      {"a {\n\tb\n\t{\n\t}\n}",
       "Unexpected '{' on a new line; did you mean to place the '{' on the previous line?, at Testfile:3"},
      {"a {\n\tb {}\n}", "Unexpected '{}' at end of line, at Testfile:2"},
      {"a {\n\tb {\n\t\tc\n", "unexpected EOF, at Testfile:3"},
      {"a {\n\tb\n", "syntax error: unexpected token 'b', expecting '}', at Testfile:2 import chain: ['']"},
      {"(s)\nx", "syntax error: unexpected token 'x', expecting '{', at Testfile:2 import chain: ['']"},
      {"(s) {\n\tx\n", "syntax error: unexpected token 'x', expecting '}', at Testfile:2 import chain: ['']"},
      {"(s)\nimport x",
       "global options block must appear before import directives; move the global options block to the top of "
       "the Voviridod, at Testfile:2"},
      {"a \"unterminated", "unterminated double-quoted string, at Testfile:1"},
  };
  for (const auto& [input, want] : cases) {
    ExpectFormatProperties(input);
    ParseResult r = Parse("Testfile", input);
    EXPECT_EQ(r.error.message(), want) << input;
  }
}

TEST(ParserTest, DispenseDirectiveAndPositions) {
  auto blocks = parseOK("site {\n\tlog a\n\troot b\n\tlog c {\n\t\tx\n\t}\n}");
  ASSERT_EQ(blocks.size(), 1u);
  // Both log segments come out as one stream and root between them is skipped. The tokens keep
  // their source lines, hence the jump from 2 to 4.
  Dispenser d = blocks[0].DispenseDirective("log");
  std::vector<std::string> texts;
  std::vector<int> lines;
  while (d.Next()) {
    texts.push_back(d.Val());
    lines.push_back(d.Line());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"log", "a", "log", "c", "{", "x", "}"}));
  EXPECT_EQ(lines, (std::vector<int>{2, 2, 4, 4, 4, 5, 6}));
  EXPECT_EQ(blocks[0].segments[1].Directive(), "root");
  // A segment without tokens must give an empty directive instead of reading a first token that is
  // not there.
  EXPECT_EQ(Segment{}.Directive(), "");
  EXPECT_FALSE(blocks[0].DispenseDirective("nope").Next());
}

TEST(ParserTest, SnippetBodiesAreStoredWithoutBracesAndImportedWithTheirName) {
  auto blocks = parseOK("(common) {\n\theader x\n}\nsite {\n\timport common\n}");
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].segments.size(), 1u);
  const Token& t = blocks[0].segments[0].tokens[0];
  EXPECT_EQ(t.text, "header");
  EXPECT_EQ(t.snippet_name, "common");
  EXPECT_EQ(t.imports.entries(), (std::vector<std::string>{"Testfile:5 (import common)"}));
}

TEST(ParserTest, HostileInputEnds) {
  // 50000 blocks inside one another, to show that depth alone neither fails nor exhausts the
  // parser. The token count stays below kMaxTokens (262144), so the parse is not refused for its
  // size.
  std::string deep = "site {\n";
  for (int i = 0; i < 50000; i++) deep += "d {\n";
  for (int i = 0; i < 50000; i++) deep += "}\n";
  deep += "}\n";
  ParseResult nested = Parse("Testfile", deep);
  ASSERT_TRUE(nested.error.ok()) << nested.error.message();
  // The outermost d owns everything nested in it, so there is one segment: 50000 times "d" and
  // "{", plus 50000 closing braces.
  EXPECT_EQ(nested.blocks[0].segments[0].tokens.size(), 150000u);
  EXPECT_EQ(Parse("Testfile", deep.substr(0, deep.size() - 4)).error.message(), "unexpected EOF, at Testfile:100000");

  // The seed is fixed, so a failing round comes back on the next run. The letters a and b cannot
  // spell an import statement, so the junk reads no files.
  uint32_t state = 7;
  const std::string alphabet = "{}\"\\ \n#<`ab,@()&\t\r";
  for (int round = 0; round < 2000; round++) {
    std::string junk;
    for (int i = 0; i < 48; i++) {
      state = state * 1103515245 + 12345;
      // The upper bits are used because the low bits of such a generator repeat after a short
      // period.
      junk.push_back(alphabet[(state >> 16) % alphabet.size()]);
    }
    ParseResult r = Parse("Testfile", junk);  // must simply return
    if (r.error) {
      EXPECT_FALSE(r.error.message().empty());
    }
  }
}

class EnvTest : public testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv replace a value inherited from the shell. For the same reason
    // VOV_UNSET is removed explicitly.
    setenv("VOV_SET", "value", 1);
    setenv("VOV_EMPTY", "", 1);
    // The value is itself a placeholder, which shows that substituted text is not scanned again.
    setenv("VOV_NESTED", "{$VOV_SET}", 1);
    setenv("VOV_LINES", "x\ny", 1);
    unsetenv("VOV_UNSET");
  }
  void TearDown() override {
    for (const char* name : {"VOV_SET", "VOV_EMPTY", "VOV_NESTED", "VOV_LINES"}) unsetenv(name);
  }
};

TEST_F(EnvTest, Substitution) {
  // Substitution works on raw text before lexing, so quotes, heredocs and comments do not shield a
  // placeholder. A default applies to an unset variable but not to an empty one, and it starts
  // after the first colon, so "a:b" is a whole default. A placeholder without a name or without
  // its closing brace stays as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a {$VOV_SET} b", "a value b"},
      {"\"{$VOV_SET}\" <<E\n{$VOV_SET}\nE # {$VOV_SET}", "\"value\" <<E\nvalue\nE # value"},
      {"{$VOV_UNSET:def} [{$VOV_UNSET}]", "def []"},
      {"[{$VOV_EMPTY:def}]", "[]"},
      {"{$} {$VOV_SET", "{$} {$VOV_SET"},
      {"{$VOV_SET} x {$VOV_SET", "value x {$VOV_SET"},
      {"{$ x {$VOV_SET}", ""},  // the name runs to the first "}"
      {"{$VOV_NESTED}", "{$VOV_SET}"},
      {"{$VOV_UNSET:a:b}", "a:b"},
      {"no placeholders", "no placeholders"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(replaceEnvVars(input), want) << input;
}

TEST_F(EnvTest, ValuesAreLexedAsIfWritten) {
  // A value with a line feed ends a comment and starts a new line of tokens.
  auto blocks = parseOK("site {\n\tdir # {$VOV_LINES}\n}");
  // The text becomes "dir # x" and, on the next line, "y": the comment swallows x, and y is a
  // directive of its own.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(describe(blocks), "braced [site] | dir | y\n");
  std::string input = "a {$VOV_SET}";
  // Parse receives a view of input, so a substitution made in place would show as a difference
  // from this copy.
  std::string copy = input;
  (void)Parse("Testfile", input);
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
