/*
 * Checks the token cursor by lexing short texts, moving through them and comparing the current
 * token, the nesting level and the error texts after the moves. The cursor starts before the first
 * token, so a test usually calls Next once to stand on the directive, and calls it again after
 * Reset. Moves are stateful: an expectation often depends on where the one before it left the
 * cursor. Tokens are built by hand where the file name or import chain matters.
 */
#include "ferniconfig/voviridod/dispenser.h"

#include <gtest/gtest.h>

#include "ferniconfig/voviridod/lexer.h"
#include "lib/base/error.h"
#include "lib/base/strconv.h"
#include "lib/time/duration.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// A lexing failure is recorded without ending the test, and an empty dispenser is returned, so the
// ASSERT on the first Next is what stops the caller.
Dispenser dispenserFor(std::string_view text, std::string_view file = "Testfile") {
  auto tokens = Tokenize(text, file);
  EXPECT_TRUE(tokens.ok()) << tokens.error().message();
  return Dispenser(tokens.ok() ? *tokens : std::vector<Token>{});
}

TEST(DispenserTest, FreshDispenser) {
  Dispenser d = dispenserFor("dir arg");
  EXPECT_EQ(d.Val(), "");
  EXPECT_EQ(d.Line(), 0);
  EXPECT_EQ(d.File(), "");
  EXPECT_EQ(d.Token(), Token{});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.ScalarVal()));
  EXPECT_EQ(d.Err("bad").message(), "bad, at :0");
  EXPECT_FALSE(Dispenser().Next());
  // From before the first token, NextArg has no line to stay on and moves to the first token just
  // as Next would.
  ASSERT_TRUE(d.NextArg());
  EXPECT_EQ(d.Val(), "dir");
  EXPECT_EQ(d.Line(), 1);
  EXPECT_EQ(d.File(), "Testfile");
}

TEST(DispenserTest, ArgumentsStayOnTheirLine) {
  // The text covers six lines: the directive with its opening brace, sub, the closing brace, next
  // with the start of the string, the string's end with z, and last.
  Dispenser d = dispenserFor("dir a \"{\" } {\n  sub\n}\nnext \"x\ny\" z\nlast");
  ASSERT_TRUE(d.Next());
  // A quoted "{" and a bare "}" both count as arguments here; only a bare "{" ends the list.
  EXPECT_EQ(d.RemainingArgs(), (std::vector<std::string>{"a", "{", "}"}));  // the bare { is left
  EXPECT_EQ(d.Val(), "}");
  EXPECT_FALSE(d.NextArg());
  ASSERT_TRUE(d.Next());  // the {
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "sub");
  EXPECT_FALSE(d.NextArg());  // "}" is on the next line
  ASSERT_TRUE(d.Next());
  ASSERT_TRUE(d.NextLine());
  EXPECT_EQ(d.Val(), "next");
  EXPECT_FALSE(d.NextLine());  // the string starts on the same line
  EXPECT_EQ(d.Val(), "next");
  // A token after a multi-line string, on the line where it ends, is an argument.
  EXPECT_EQ(d.RemainingArgsRaw(), (std::vector<std::string>{"\"x\ny\"", "z"}));
  EXPECT_FALSE(d.NextArg());
  EXPECT_TRUE(d.NextLine());
  EXPECT_EQ(d.Val(), "last");
  EXPECT_FALSE(d.Next());
  EXPECT_FALSE(d.NextLine());
}

// Both tokens have line number 1, so the number alone would make them neighbours on a line. The
// first pair differs in file, the second only in import chain. The constructor takes its vector by
// value, so editing tokens afterwards leaves d unchanged.
TEST(DispenserTest, DifferentFilesOrChainsNeverShareALine) {
  std::vector<Token> tokens = {{.file = "a", .line = 1, .text = "x"}, {.file = "b", .line = 1, .text = "y"}};
  Dispenser d(tokens);
  ASSERT_TRUE(d.Next());
  EXPECT_FALSE(d.NextArg());
  tokens[1].file = "a";
  tokens[1].imports = {"a:1 (import)"};
  Dispenser e(tokens);
  ASSERT_TRUE(e.Next());
  EXPECT_FALSE(e.NextArg());
}

TEST(DispenserTest, ArgsAllArgsAndCounting) {
  Dispenser d = dispenserFor("dir one two\nnext");
  ASSERT_TRUE(d.Next());
  std::string a, b, c;
  // Too few targets: the result is false, yet the target has already been filled, so a caller
  // can't take a false result to mean that nothing was written.
  EXPECT_FALSE(d.AllArgs(&a));
  EXPECT_EQ(a, "one");
  EXPECT_EQ(d.Val(), "one");  // the extra argument is not consumed
  d.Reset();
  ASSERT_TRUE(d.Next());
  // Counting leaves the cursor on dir, which is why RemainingArgs can still collect both arguments
  // afterwards.
  EXPECT_EQ(d.CountRemainingArgs(), 2);
  EXPECT_EQ(d.Val(), "dir");
  EXPECT_EQ(d.RemainingArgs().size(), 2u);
  d.Reset();
  ASSERT_TRUE(d.Next());
  EXPECT_TRUE(d.AllArgs(&a, &b));
  d.Reset();
  ASSERT_TRUE(d.Next());
  c = "untouched";
  // Three targets for two arguments: the first two are read, c keeps its value and the cursor ends
  // on two. That is why no arguments remain in the check below.
  EXPECT_FALSE(d.Args(&a, &b, &c));
  EXPECT_EQ(c, "untouched");
  EXPECT_EQ(d.RemainingArgsAsTokens().size(), 0u);
}

// The worked example: a parser that opens the nested block, and one that
// does not.
TEST(DispenserTest, NextBlockWalksNestedBlocks) {
  const std::string text = "dir one {\nsub a\ninner {\nx\n}\n}";
  Dispenser d = dispenserFor(text);
  ASSERT_TRUE(d.Next());
  ASSERT_TRUE(d.NextArg());
  // The "{" is on the same line but is no argument, so the cursor waits on one, directly before
  // the brace that NextBlock must find.
  EXPECT_FALSE(d.NextArg());
  EXPECT_EQ(d.Val(), "one");
  // The level is read before the block is entered, here 0, and the same value goes to each
  // NextBlock call for this block. Inside inner the saved level is 1 in the same way.
  const int outer = d.Nesting();
  ASSERT_TRUE(d.NextBlock(outer));
  EXPECT_EQ(d.Val(), "sub");
  EXPECT_EQ(d.Nesting(), 1);
  ASSERT_TRUE(d.NextArg());
  EXPECT_FALSE(d.NextArg());
  ASSERT_TRUE(d.NextBlock(outer));
  EXPECT_EQ(d.Val(), "inner");
  const int inner = d.Nesting();
  ASSERT_TRUE(d.NextBlock(inner));
  EXPECT_EQ(d.Val(), "x");
  EXPECT_EQ(d.Nesting(), 2);
  // The "}" after x brings nesting from 2 back to 1, the level saved for inner, so this loop would
  // end. The next call with outer then meets the last "}" and brings nesting to 0.
  EXPECT_FALSE(d.NextBlock(inner));
  EXPECT_EQ(d.Nesting(), 1);
  EXPECT_FALSE(d.NextBlock(outer));
  EXPECT_EQ(d.Nesting(), 0);
  EXPECT_EQ(d.Val(), "}");
  EXPECT_FALSE(d.Next());  // on the last token

  Dispenser flat = dispenserFor(text);
  ASSERT_TRUE(flat.Next());
  // Consumes one, so that the cursor stands right before the opening brace.
  flat.RemainingArgs();
  std::vector<std::string> seen;
  while (flat.NextBlock(0)) seen.push_back(flat.Val());
  // Only a return to level 0 ends this walk, so the inner block's braces come out as ordinary
  // tokens and its "}" doesn't stop the loop.
  EXPECT_EQ(seen, (std::vector<std::string>{"sub", "a", "inner", "{", "x", "}"}));
  EXPECT_EQ(flat.Nesting(), 0);
}

TEST(DispenserTest, EmptyAndUnclosedBlocks) {
  Dispenser empty = dispenserFor("dir {\n}\nafter");
  ASSERT_TRUE(empty.Next());
  // One call both enters and leaves the empty block, so a loop body would never run, and the
  // cursor ends on "}" with nesting restored.
  EXPECT_FALSE(empty.NextBlock(0));
  EXPECT_EQ(empty.Nesting(), 0);
  EXPECT_EQ(empty.Val(), "}");

  Dispenser seg = dispenserFor("dir a {\n}\nafter");
  ASSERT_TRUE(seg.Next());
  Segment s = seg.NextSegment();
  ASSERT_EQ(s.tokens.size(), 2u);  // no braces
  EXPECT_EQ(s.Directive(), "dir");

  Dispenser unclosed = dispenserFor("dir {\na\nb");
  ASSERT_TRUE(unclosed.Next());
  EXPECT_TRUE(unclosed.NextBlock(0));
  EXPECT_TRUE(unclosed.NextBlock(0));
  EXPECT_FALSE(unclosed.NextBlock(0));
  // Running out of tokens also returns false, but nesting stays at 1 instead of returning to 0.
  // That difference tells an unclosed block from a finished one.
  EXPECT_EQ(unclosed.Nesting(), 1);
}

TEST(DispenserTest, NextSegmentAndSubDispenser) {
  Dispenser d = dispenserFor("a x {\n  b {\n    c\n  }\n}\nz");
  ASSERT_TRUE(d.Next());
  Dispenser sub = d.NewFromNextSegment();
  // Taking the segment moves the outer cursor to the segment's last token, so the following Next
  // reaches z and not the block's contents.
  EXPECT_EQ(d.Val(), "}");
  std::vector<std::string> texts;
  while (sub.Next()) texts.push_back(sub.Val());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "x", "{", "b", "{", "c", "}", "}"}));
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "z");
}

TEST(DispenserTest, DeleteAndDeleteN) {
  Dispenser d = dispenserFor("t0 t1 t2 t3 t4");
  EXPECT_EQ(d.Delete().size(), 5u);  // nothing at cursor -1
  EXPECT_EQ(d.DeleteN(1).size(), 5u);
  // Three moves from -1 put the cursor at index 2, on t2. Delete removes t2 and steps back to t1,
  // so the usual Next in a loop lands on t3 without skipping it.
  for (int i = 0; i < 3; i++) d.Next();
  EXPECT_EQ(d.Delete().size(), 4u);
  EXPECT_EQ(d.Val(), "t1");
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "t3");

  Dispenser e = dispenserFor("t0 t1 t2 t3 t4");
  for (int i = 0; i < 3; i++) e.Next();
  // The count runs backwards from the current token: at index 2, DeleteN(2) removes t1 and t2 and
  // leaves the cursor on t0.
  EXPECT_EQ(e.DeleteN(2).size(), 3u);
  EXPECT_EQ(e.Val(), "t0");
  ASSERT_TRUE(e.Next());
  EXPECT_EQ(e.Val(), "t3");
}

TEST(DispenserTest, ValuesAndScalars) {
  // Quoting decides the type: bare 8080 is an integer, quoted "8080" a string. The twenty-digit
  // number exceeds the int64_t range and becomes the float 1e20. Raw values keep quotes and
  // backquotes, but a heredoc's raw value is only its body.
  Dispenser d = dispenserFor("8080 1.5 true \"8080\" word 99999999999999999999 `bq` <<E\nh\nE");
  std::vector<Scalar> scalars;
  std::vector<std::string> raws;
  while (d.Next()) {
    scalars.push_back(d.ScalarVal());
    raws.push_back(d.ValRaw());
  }
  ASSERT_EQ(scalars.size(), 8u);
  EXPECT_EQ(scalars[0], Scalar(int64_t{8080}));
  EXPECT_EQ(scalars[1], Scalar(1.5));
  EXPECT_EQ(scalars[2], Scalar(true));
  EXPECT_EQ(scalars[3], Scalar(std::string("8080")));
  EXPECT_EQ(scalars[4], Scalar(std::string("word")));
  EXPECT_EQ(scalars[5], Scalar(1e20));
  EXPECT_EQ(raws[3], "\"8080\"");
  EXPECT_EQ(raws[6], "`bq`");
  EXPECT_EQ(raws[7], "h");
}

TEST(DispenserTest, ErrorTexts) {
  Dispenser d = dispenserFor("\n\ntls {");
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.ArgErr().message(), "wrong argument count or unexpected line ending after 'tls', at Testfile:3");
  EXPECT_EQ(d.EOFErr().message(), "unexpected EOF, at Testfile:3");
  // SyntaxErr writes its own import chain part even when the chain is empty, hence the [''] that
  // the other errors here lack.
  EXPECT_EQ(d.SyntaxErr("x").message(),
            "syntax error: unexpected token 'tls', expecting 'x', at Testfile:3 import chain: ['']");
  EXPECT_EQ(d.Errf("got %d %q", 5, "v").message(), "got 5 \"v\", at Testfile:3");
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.ArgErr().message(), "unexpected token '{', expecting argument, at Testfile:3");

  lib::Error cause("underlying");
  lib::Error wrapped = d.WrapErr(cause);
  // Wrapping must keep the cause reachable, not just its text, so that callers can still test for
  // a particular error once the position is added.
  EXPECT_TRUE(lib::Is(wrapped, cause));
  EXPECT_TRUE(lib::Is(d.Errf("ctx: %w", cause), cause));

  Dispenser chained({Token{.file = "f", .imports = {"E1", "E2"}, .line = 4, .text = "x"}});
  ASSERT_TRUE(chained.Next());
  EXPECT_EQ(chained.Err("m").message(), "m, at f:4 import chain ['E1','E2']");
  EXPECT_EQ(chained.SyntaxErr("}").message(),
            "syntax error: unexpected token 'x', expecting '}', at f:4 import chain: ['E1','E2']");
}

TEST(DispenserTest, TypedArguments) {
  Dispenser d = dispenserFor("\nroll_keep 5");
  ASSERT_TRUE(d.Next());
  // The causes are taken from the parsers themselves, so rewording a parser's message doesn't
  // break the expectations below.
  const std::string int_cause = lib::ParseInt("x", 10, 32).error().message();
  const std::string dur_cause = lib::ParseDuration("5 parsecs").error().message();
  struct Case {
    std::string text;
    bool duration;
    std::string message;
    std::string want_error;  // empty: parses
    int64_t want = 0;        // the int, or the duration in nanoseconds
  };
  // The integer cases include both sides of the 32-bit limit. 1d2h is 24 + 2 = 26 hours, which
  // shows that days are accepted. In "50%d" the percent sign comes from the argument and must
  // reach the message unchanged.
  const Case cases[] = {
      {"-42", false, "m: %v", "", -42},
      {"+7", false, "m: %v", "", 7},
      {"2147483647", false, "m: %v", "", 2147483647},
      {"2147483648", false, "parsing roll_keep number: %v",
       "parsing roll_keep number: " + lib::ParseInt("2147483648", 10, 32).error().message() + ", at Testfile:2"},
      {"x", false, "error parsing %s: %v", "error parsing x: " + int_cause + ", at Testfile:2"},
      {"1d2h", true, "m: %v", "", (lib::kHour * 26).Nanoseconds()},
      {"5 parsecs", true, "invalid duration: %s", "invalid duration: 5 parsecs, at Testfile:2"},
      {"5 parsecs", true, "parsing roll_interval duration: %v",
       "parsing roll_interval duration: " + dur_cause + ", at Testfile:2"},
      // the text is put in, not formatted
      {"50%d", true, "invalid duration: %s", "invalid duration: 50%d, at Testfile:2"},
  };
  for (const Case& c : cases) {
    lib::Error err;
    int64_t got = 0;
    if (c.duration) {
      lib::Result<lib::Duration> v = d.DurationArg(c.text, c.message);
      if (v) got = v->Nanoseconds();
      else err = v.error();
    } else {
      lib::Result<int> v = d.IntArg(c.text, c.message);
      if (v) got = *v;
      else err = v.error();
    }
    EXPECT_EQ(err ? err.message() : "", c.want_error) << c.text;
    if (c.want_error.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  EXPECT_EQ(d.Val(), "roll_keep");  // the cursor stays
}

TEST(DispenserTest, Context) {
  Dispenser d;
  EXPECT_FALSE(d.GetContext("k").has_value());
  EXPECT_EQ(d.GetContextString("k"), "");
  d.SetContext("k", 5);
  // The stored value is an int, so the string getter gives an empty string instead of failing,
  // while GetContext still hands out the 5.
  EXPECT_EQ(d.GetContextString("k"), "");
  EXPECT_EQ(std::any_cast<int>(d.GetContext("k")), 5);
  // Setting a key again replaces its value. The explicit std::string matters: a bare literal would
  // be held in std::any as a const char*.
  d.SetContext("k", std::string("v"));
  EXPECT_EQ(d.GetContextString("k"), "v");
  d.Next();
  d.Reset();
  EXPECT_EQ(d.GetContextString("k"), "v");  // Reset keeps the context
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
