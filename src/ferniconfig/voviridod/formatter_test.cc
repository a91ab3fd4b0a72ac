/*
 * Checks the formatter against a table of exact outputs, then against two properties that need no
 * expected output: formatting twice equals formatting once, and the tokens survive. The table's
 * inputs go through both kinds of check, while the irregular and random inputs go through the
 * property check alone. One further test compares the formatter with the warning that reports
 * unformatted text.
 */
#include "ferniconfig/voviridod/formatter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ferniconfig/voviridod/adapter.h"
#include "ferniconfig/voviridod/format_property_test.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// The input carries no indentation, so every tab in the result comes from the formatter.
std::string elevenNestedBlocks() {
  std::string s;
  for (int i = 0; i < 11; i++) s += "b" + std::to_string(i) + " {\n";
  s += "x\n";
  for (int i = 0; i < 11; i++) s += "}\n";
  return s;
}

// Indentation stops at ten tabs. b10 is written with ten, and opening its block adds no more, so x
// has ten as well. The first "}" then drops to nine, and the tenth reaches zero. The eleventh has
// no level left to lower and also stands at the margin, which is why one "}" is added after the
// loop.
std::string elevenNestedBlocksFormatted() {
  std::string s;
  for (int i = 0; i < 11; i++) s += std::string(static_cast<size_t>(i), '\t') + "b" + std::to_string(i) + " {\n";
  s += std::string(10, '\t') + "x\n";
  for (int i = 9; i >= 0; i--) s += std::string(static_cast<size_t>(i), '\t') + "}\n";
  s += "}\n";
  return s;
}

struct Golden {
  std::string name;
  std::string input;
  std::string want;
};

// The table is built on the first call and shared by reference afterwards.
const std::vector<Golden>& goldens() {
  // In "a <<EOF \nb" the space must stay, since without it the word would open a heredoc. After "#
  // c" three line feeds are pending once the comment has taken its own; they are capped at two,
  // which gives two blank lines. The byte-order mark and "a b" are separate literals because a hex
  // escape would otherwise take in the letter a as a further digit.
  static const std::vector<Golden> g = {
      {"white space only", " \n\t \n", "\n"},
      {"empty", "", "\n"},
      {"spaces between words", "  a   b\t c  ", "a b c\n"},
      {"at most one blank line", "a\n\n\n\nb", "a\n\nb\n"},
      {"no blank lines before a closing brace", "a {\n\tb\n\n\n}", "a {\n\tb\n}\n"},
      {"no blank lines after an opening brace", "a {\n\n\n\tb\n}", "a {\n\tb\n}\n"},
      {"indentation by tabs", "a {\n        b {\n  c\n   }\n}", "a {\n\tb {\n\t\tc\n\t}\n}\n"},
      {"eleven nested blocks", elevenNestedBlocks(), elevenNestedBlocksFormatted()},
      {"brace on its own line moves up", "site\n\n{\n\tx\n}", "site {\n\tx\n}\n"},
      {"brace after an import line stays", "import a\n\n{\n\tx\n}", "import a\n{\n\tx\n}\n"},
      {"brace after a comment stays", "a # note\n{\nx\n}", "a # note\n{\n\tx\n}\n"},
      {"text after a brace moves down", "a { b c", "a {\n\tb c\n"},
      {"closing brace after text moves down", "a {\nb }", "a {\n\tb\n}\n"},
      {"text after a top-level closing brace", "a {\n} b {\n}", "a {\n}\n\nb {\n}\n"},
      {"brace after a top-level closing brace", "a {\n} {\n}", "a {\n}\n\n{\n}\n"},
      {"heredoc copied byte for byte", "a {\n  respond <<EOF\n      x\n    EOF 200\n}",
       "a {\n\trespond <<EOF\n      x\n    EOF 200\n}\n"},
      {"heredoc-like word then a space", "a << x", "a << x\n"},
      {"heredoc-like word at a line end keeps its space", "a <<EOF \nb", "a <<EOF \nb\n"},
      {"quoted strings keep their inside", "a   \"x   { # y\n  z\"   `q  }  r`", "a \"x   { # y\n  z\" `q  }  r`\n"},
      {"placeholder keeps its braces", "{$HOST}:80   {\n  respond {args[0]}\n}",
       "{$HOST}:80 {\n\trespond {args[0]}\n}\n"},
      {"a brace glued to the end of a word opens a block", "foo{ \nbar\n}", "foo {\n\tbar\n}\n"},
      {"glued braces nest", "a{\nb{\nc\n}\n}", "a {\n\tb {\n\t\tc\n\t}\n}\n"},
      {"a glued brace at the end of the input", "site{", "site {\n"},
      {"a glued brace after a placeholder", "{$HOST}{\nrespond {args[0]}{x}\n}",
       "{$HOST} {\n\trespond {args[0]}{x}\n}\n"},
      {"two glued braces open two blocks", "a{{\nb\n}\n}", "a {\n\t{\n\t\tb\n\t}\n}\n"},
      {"a closing and an opening brace glued", "a {\nb\n}{\nc\n}", "a {\n\tb\n}\n\n{\n\tc\n}\n"},
      {"an escaped brace stays in its word", "a\\{ b\\\\{\nc\n}", "a\\{ b\\\\ {\n\tc\n}\n"},
      {"a brace inside a word stays", "a{b c", "a{b c\n"},
      {"a brace in a word holding a comment stays", "a#b{\n  c", "a#b{\nc\n"},
      {"backslash before a closing backquote", "`a\\`    b", "`a\\` b\n"},
      {"backslash and backquote words at line start", "a {\n   \\x y\n  `q` z\n}", "a {\n\t\\x y\n\t`q` z\n}\n"},
      {"comments keep their text", "a {\n   #  keep   this\n}", "a {\n\t#  keep   this\n}\n"},
      {"two blank lines may follow a comment", "# c\n\n\n\na", "# c\n\n\na\n"},
      {"line continuation", "a \\\n     b", "a \\\n b\n"},
      {"windows line endings", "a {\r\n\tb\r\n}\r\n", "a {\n\tb\n}\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF  a  b", "\xEF\xBB\xBF" "a b\n"},
      {"unterminated string copied as written", "a {\n   b \"c  d\n  e", "a {\n\tb \"c  d\n  e\n"},
  };
  return g;
}

TEST(FormatterTest, Goldens) {
  for (const Golden& g : goldens()) {
    EXPECT_EQ(Format(g.input), g.want) << g.name;
    // The wanted text is written by hand, so this also confirms that the input's tokens survive in
    // the output.
    ExpectFormatProperties(g.input);
  }
}

// The "not formatted" warning agrees with the formatter: canonical text
// passes, and the first line formatting changes is the one named.
TEST(FormatterTest, FormattingDifferenceAgrees) {
  struct Case {
    std::string_view body;
    int want_line;  // 0: formatted
  };
  // Lines count from 1. In the third case the first line is already canonical and the glued brace
  // is on the second, so 2 is expected. The case with carriage returns must give no warning,
  // although Format itself drops them.
  const Case cases[] = {
      {"foo {\n\tbar\n}\n", 0},
      {"foo{\n\tbar\n}\n", 1},
      {"a {\n\tb{\n\t\tc\n\t}\n}\n", 2},
      {"a {\r\n\tb {\r\n\t\tc\r\n\t}\r\n}\r\n", 0},
      {"{$HOST} {\n\trespond {args[0]}\n}\n", 0},
  };
  for (const Case& c : cases) {
    std::optional<Warning> w = FormattingDifference("Voviridod", c.body);
    EXPECT_EQ(w ? w->line : 0, c.want_line) << c.body;
    if (w) {
      EXPECT_EQ(w->file, "Voviridod");
      EXPECT_EQ(w->message, "Voviridod input is not formatted; run 'ferni fmt --overwrite' to fix inconsistencies");
    }
    std::string formatted = Format(c.body);
    // Whatever the body was, its formatted form must give no warning; otherwise running the
    // formatter could never silence it.
    EXPECT_FALSE(FormattingDifference("Voviridod", formatted)) << formatted;
  }
}

// Inputs that once broke a property.
TEST(FormatterTest, PropertiesOnFoundInputs) {
  // Several inputs hold bytes that are not valid UTF-8, such as \xff, or carriage returns inside
  // words, which the lexer drops. Keep the escapes exactly as they are, since a changed byte may
  // no longer reach the same path.
  const std::vector<std::string> found = {
      // an import line whose block closes on it, then lines of braces
      "import x\xff?\xff{\npor  }\n{\n{\n}\n{\n  }\nimport /w\\x\xa5p  }\n{\n{\n }\n{\n }\n{\n{\n"
      "}\n{\n  }\n{\n{\n{}\xef\xbf\xbdY }\n{\n}\n{\n  }\n{\n }\n{\n{\n}\n{\n }\n{\n{\n  }{}{\n  }"
      "\n{\n\x19\x17\xc5/\xd3\n",
      // "<<" and a character collected after a carriage return
      "\x17\xff\r \r\r<\r<\" ",
      // a heredoc-like word ending in no-break space
      "#E\n\\E\n<<\xC2\xA0 ",
      // words ending in braces, with escapes and carriage returns between
      "EOF\r\xEF\xBB\xBF{(s)<<EOF\r@m\r{",
      "\r\n\\\t{\xC2\xA0&(r)",
      "\xC2\xA0\xFF \tE\r{args[0]}\r\\\r\\\\{ ,<\xC2\xA0" "a{{}x\\\n",
  };
  for (const std::string& input : found) ExpectFormatProperties(input);
}

// Random text made of the language's pieces, tricky ones included.
TEST(FormatterTest, PropertiesOnRandomInput) {
  // The pieces are joined without separators, so neighbours can form new constructs: "<<" followed
  // by "E\n" opens a heredoc, and "a" followed by "{" becomes a glued brace. The line feed and the
  // space are listed twice to make them more likely.
  const std::vector<std::string> pieces = {
      "a",    "import", "{",      "}",     "{}",    "\"q x\"", "\"",      "`",      "`b q`", "<<EOF", "EOF",
      "<<",   "\\",     "#",      "# c",   "{$X}",  "{args[0]}", "\n",   "\n",     " ",     " ",     "\t",
      "\r",   "\r\n",   "x{",     "}x",    ",",     "\xEF\xBB\xBF", "\xff", "\xC2\xA0", "<",  "\\<<E", "\"a\\\"b\"",
      "(s)",  "&(r)",   "\\\n",   "  EOF", "<<E\n", "E\n",   "\tE",   "@m",    ":",
      "\\{",  "}{",     "a{{",    "#{",
  };
  // The fixed seed makes a failure repeatable. Both the generator's sequence and the plain
  // remainders below are the same with every standard library, which a standard distribution would
  // not promise. Adding or reordering pieces changes the inputs that are tried.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; round++) {
    std::string input;
    // Gives 0 to 23 pieces, so the empty input is tried too.
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; i++) input += pieces[rng() % pieces.size()];
    // Many of these inputs don't lex, for example those with a lone quote. For them only the first
    // property is checked, because there are no tokens to compare.
    ExpectFormatProperties(input);
    // A failed ASSERT inside the helper returns only from the helper, so the loop has to ask for
    // the failure itself.
    if (testing::Test::HasFailure()) break;  // one counterexample is enough
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
