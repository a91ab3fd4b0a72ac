/*
 * Pins down the lexer's behavior through Tokenize, mostly with tables of input and expected
 * result. Successful cases compare tokens as printed strings, failing cases compare the whole
 * error message, and the inputs of both tables also go through ExpectFormatProperties. Separate
 * tests cover how line breaks decide whether two tokens share a line, and large or random input. A
 * change to token text, line counting or message wording shows up here first.
 */
#include "ferniconfig/voviridod/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferniconfig/voviridod/format_property_test.h"
#include "lib/base/error.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// One expected token. Its file is not listed, since the table test checks that separately for each
// token.
struct Want {
  int line;
  std::string text;
  char32_t quoted = kBare;
};

struct LexCase {
  std::string name;
  std::string input;
  std::vector<Want> want;
};

// Prints a token as "1:[host:123] ", with "q" and the quote's number added when was_quoted is not
// zero. The number keeps an empty quoted string apart from an empty backquoted one.
std::string describe(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    out += std::to_string(t.line) + ":[" + t.text + "]";
    if (t.was_quoted) out += "q" + std::to_string(static_cast<int>(t.was_quoted));
    out += " ";
  }
  return out;
}

// Goes through real tokens and the other overload, so expected and actual lists share one format
// and a mismatch prints both in full.
std::string describe(const std::vector<Want>& want) {
  std::vector<Token> tokens;
  for (const Want& w : want) tokens.push_back(Token{.line = w.line, .text = w.text, .was_quoted = w.quoted});
  return describe(tokens);
}

TEST(LexerTest, TokenTable) {
  const std::vector<LexCase> cases = {
      {"words and lines", "host:123\ndir arg\n\n  x", {{1, "host:123"}, {2, "dir"}, {2, "arg"}, {4, "x"}}},
      {"braces are words", "a {\n  b\n}\n{a}", {{1, "a"}, {1, "{"}, {2, "b"}, {3, "}"}, {4, "{a}"}}},
      {"carriage return inside a word is dropped", "a\rb c\r\nd", {{1, "ab"}, {1, "c"}, {2, "d"}}},
      {"hash inside a word", "a#b #c d\ne", {{1, "a#b"}, {2, "e"}}},
      {"comment at start", "# only\nx # tail", {{2, "x"}}},
      {"empty quoted", "\"\" ``", {{1, "", kDoubleQuoted}, {1, "", kBackquoted}}},
      {"quote inside a word", "a\"b c\"", {{1, "a\"b"}, {1, "c\""}}},
      {"double quote escapes", R"("a\"b" "c\\d" "e\nf")",
       {{1, "a\"b", kDoubleQuoted}, {1, R"(c\\d)", kDoubleQuoted}, {1, R"(e\nf)", kDoubleQuoted}}},
      {"quoted spans lines", "\"a\nb\" c\nd", {{1, "a\nb", kDoubleQuoted}, {2, "c"}, {3, "d"}}},
      {"backquotes have no escapes", "`a\\`b", {{1, "a\\", kBackquoted}, {1, "b"}}},
      {"backslash before a brace stays", "\\{ a\\}", {{1, "\\{"}, {1, "a\\}"}}},
      {"word then backslash space loses it", "a\\ b", {{1, "a"}, {1, "b"}}},
      {"backslash space word keeps it", "\\ b", {{1, "\\b"}}},
      {"line continuation", "a \\\nb\nc", {{1, "a"}, {1, "b"}, {3, "c"}}},
      {"line continuation with CRLF", "a \\\r\nb\r\nc", {{1, "a"}, {1, "b"}, {3, "c"}}},
      {"backslash in a comment continues the line", "a # x \\ y\nb\nc", {{1, "a"}, {1, "b"}, {3, "c"}}},
      {"heredoc", "a <<EOF\n  x\n    y\n  EOF b\nc",
       {{1, "a"}, {1, "x\n  y", kHeredoc}, {4, "b"}, {5, "c"}}},
      {"heredoc with tab indentation", "<<END\n\tone\n\n\ttwo\n\tEND", {{1, "one\n\ntwo", kHeredoc}}},
      {"heredoc with CRLF", "<<END\r\nx\r\nEND\r\ny", {{1, "x", kHeredoc}, {4, "y"}}},
      {"heredoc marker inside a longer word does not end it", "<<EOF\nxEOF\nEOFx\nEOF",
       {{1, "xEOF\nEOFx", kHeredoc}}},
      {"heredoc marker not first on its line does not end it", "<<EOF\na EOF\nEOF", {{1, "a EOF", kHeredoc}}},
      {"empty heredoc", "<<EOF\nEOF", {{1, "", kHeredoc}}},
      {"heredoc opening followed by a space is a word", "<<EOF x", {{1, "<<EOF"}, {1, "x"}}},
      {"escaped heredoc is a word", "\\<<EOF\nx", {{1, "<<EOF"}, {2, "x"}}},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}},
      {"byte-order mark dropped", "\xEF\xBB\xBF" "a", {{1, "a"}}},
      {"only white space", " \n\t\n", {}},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b", {{1, "a\xEF\xBF\xBD" "b"}}},
      {"unicode white space separates", "a\xC2\xA0" "b", {{1, "a"}, {1, "b"}}},
  };
  for (const LexCase& c : cases) {
    auto tokens = Tokenize(c.input, "test");
    // Leaves the whole test at the first failing row, because the token list is dereferenced right
    // after; the row's name tells which one it was.
    ASSERT_TRUE(tokens.ok()) << c.name << ": " << tokens.error().message();
    EXPECT_EQ(describe(*tokens), describe(c.want)) << c.name;
    for (const Token& t : *tokens) EXPECT_EQ(t.file, "test") << c.name;
    // A new row must therefore satisfy the formatter properties as well as its own token list.
    ExpectFormatProperties(c.input);
  }
}

TEST(LexerTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF"},
      {"a \"open", "unterminated double-quoted string, at f:1"},
      {"a\n`open\nx", "unterminated backquoted string, at f:2"},
      {"\"", "unterminated double-quoted string, at f:1"},
      {"x <<EOF\nbody\n", "incomplete heredoc <<EOF on line #3, expected ending marker EOF, at f:1"},
      {"x <<EOF\n", "incomplete heredoc <<EOF on line #2, expected ending marker EOF, at f:1"},
      {"x <<EOF", "incomplete heredoc <<EOF on line #2, expected ending marker EOF, at f:1"},
      {"<<\nx",
       "missing opening heredoc marker on line #1; must contain only alphanumeric characters, dashes and "
       "underscores; got empty string, at f:1"},
      {"<<<EOF\nx\nEOF", "too many '<' for heredoc on line #1; only use two, for example <<END, at f:1"},
      {"<<E.F\nx\nE.F",
       "heredoc marker on line #1 must contain only alphanumeric characters, dashes and underscores; got 'E.F', "
       "at f:1"},
      {"<<EOF\t\nx\nEOF",
       "heredoc marker on line #1 must contain only alphanumeric characters, dashes and underscores; got 'EOF\t', "
       "at f:1"},
      {"a\n<<EOF\n\tok\n x\n\tEOF",
       "mismatched leading whitespace in heredoc <<EOF on line #4 [ x], expected whitespace [\t] to match the "
       "closing marker, at f:2"},
  };
  for (const auto& [input, want] : cases) {
    auto tokens = Tokenize(input, "f");
    ASSERT_FALSE(tokens.ok()) << input;
    EXPECT_EQ(tokens.error().message(), want) << input;
    // Input that does not lex is checked too, so the formatter properties have to hold for broken
    // text.
    ExpectFormatProperties(input);
  }
  // Callers may test for empty input by error identity, so matching the message "EOF" alone is not
  // enough.
  EXPECT_TRUE(lib::Is(Tokenize("", "f").error(), lib::ErrEOF()));
}

TEST(LexerTest, HeredocLineBreaksAndNextLine) {
  auto tokens = Tokenize("<<EOF\na\nb\nEOF x\ny", "f");
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 3u);
  const Token& heredoc = (*tokens)[0];
  EXPECT_EQ(heredoc.NumLineBreaks(), 3);  // one in the text, plus the marker lines
  EXPECT_EQ(heredoc.heredoc_marker, "EOF");
  EXPECT_FALSE(isNextOnNewLine(heredoc, (*tokens)[1]));
  EXPECT_TRUE(isNextOnNewLine((*tokens)[1], (*tokens)[2]));
  EXPECT_EQ((*tokens)[2].line, 5);
}

TEST(LexerTest, NewLineAcrossFilesAndImportChains) {
  Token a{.file = "f", .line = 1, .text = "a"};
  Token b = a;
  EXPECT_FALSE(isNextOnNewLine(a, b));
  b.file = "g";
  EXPECT_TRUE(isNextOnNewLine(a, b));
  // Puts the file name back, so that the import chain is the sole difference in the last check.
  b = a;
  b.imports.push_back("f:1 (import)");
  EXPECT_TRUE(isNextOnNewLine(a, b));
}

// Hostile input: whatever the bytes, the lexer ends with tokens or an error.
TEST(LexerTest, HostileInputEnds) {
  // A single word of 4 MiB has to come back whole.
  std::string huge_word(4 << 20, 'x');
  auto words = Tokenize(huge_word, "f");
  ASSERT_TRUE(words.ok());
  EXPECT_EQ((*words)[0].text.size(), huge_word.size());

  // Each run of braces is one word, because the lexer neither splits nor matches them; the space
  // between the runs makes two tokens.
  std::string deep(100000, '{');
  auto braces = Tokenize(deep + " " + std::string(100000, '}'), "f");
  ASSERT_TRUE(braces.ok());
  EXPECT_EQ(braces->size(), 2u);

  // The body is one long line of E, which begins like the marker EOF but never matches it, so the
  // input ends inside the heredoc.
  std::string heredoc_never_closed = "<<EOF\n" + std::string(1 << 20, 'E');
  EXPECT_FALSE(Tokenize(heredoc_never_closed, "f").ok());

  // The fixed seed gives the same 2000 inputs of 64 bytes on each run, so a failure can be
  // repeated. The unsigned type makes the overflow in the multiplication wrap in a defined way.
  uint32_t state = 12345;
  for (int round = 0; round < 2000; round++) {
    std::string junk;
    for (int i = 0; i < 64; i++) {
      state = state * 1103515245 + 12345;
      // Takes the middle bits, as the lowest bits of such a generator repeat after short cycles.
      junk.push_back(static_cast<char>(state >> 16));
    }
    auto result = Tokenize(junk, "junk");  // must simply return
    // Tokens and an error are both accepted; an error just has to carry a message.
    if (!result.ok()) {
      EXPECT_FALSE(result.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
