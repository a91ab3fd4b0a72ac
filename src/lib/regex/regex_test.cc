/*
 * Checks compiling, matching, replacing and quoting by comparing results with literal strings and
 * byte offsets. The tests share no state: each builds its own Regex, mostly through the compile
 * helper, which turns a pattern that fails to compile into a test failure. Behaviour with many
 * edge cases, replacement references and syntax errors, is held in tables that a loop runs row by
 * row, so a new case is one more row.
 */
#include "lib/regex/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace ferni::lib::regex {
namespace {

using ::testing::ElementsAre;

// A failed compile is recorded without ending the test, so the caller still needs a usable Regex.
// The fallback $^ compiles and matches nothing but empty text, which avoids dereferencing a Result
// that holds an error.
Regex compile(std::string_view pattern) {
  Result<Regex> re = Regex::Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().message();
  return re.ok() ? *re : Regex::MustCompile("$^");
}

// The rows with empty matches are the subtle ones. For a* on baaac there is an empty match at 0,
// then aaa at 1 to 4; the empty match at 4 touches the previous one and is skipped, c is copied,
// and the empty match at 5 counts, giving -b-c-.
TEST(RegexTest, ReplaceAllStringExpandsReferences) {
  struct Case {
    const char* pattern;
    const char* src;
    const char* repl;
    const char* want;
  };
  const Case cases[] = {
      {R"((\d+))", "a1b22", "[$1]", "a[1]b[22]"},
      {R"((\d+))", "a1b22", "$1x", "ab"},         // group "1x" does not exist
      {R"((\d+))", "a1b22", "${1}x", "a1xb22x"},
      {R"((\d+))", "a1", "$$1", "a$1"},
      {R"((\d+))", "a1", "$", "a$"},               // a lone $ stays
      {R"((\d+))", "a1", "${1", "a${1"},           // unclosed brace: literal
      {R"((\d+))", "a1", "${}", "a${}"},
      {R"((\d+))", "a1", "$2|$01|$0", "a||1"},     // out of range; leading zero is a name
      {R"((?P<key>\w+)=(?P<val>\w+))", "a=b c=d", "$val:$key", "b:a d:c"},
      {R"((?P<key>\w+)=(?P<val>\w+))", "a=b", "${val}_${key}", "b_a"},
      {R"((?P<key>\w+)=(?P<val>\w+))", "a=b", "$val_$key", "a"},  // "val_" is no group
      {R"((?<id>\d+))", "x7", "<$id>", "x<7>"},
      {R"(a(x)?b)", "ab", "[$1]", "[]"},           // group that did not take part
      {R"((a)|(b))", "ab", "$2", "b"},
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},               // no empty match right after a match
      {"", "héllo", "|", "|h|é|l|l|o|"},           // steps by rune, not byte
      {"^", "abc", ">", ">abc"},
      {"$", "abc", "<", "abc<"},
      {R"(\b)", "ab cd", "|", "|ab| |cd|"},
      {"(?i)HELLO", "say hello", "bye", "say bye"},
      {"b", "abc", "$€", "a$€c"},                  // a symbol after $: not a reference
      {"(b)", "abc", "$é", "ac"},                  // a letter of any script belongs to the name
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    Regex re = compile(c.pattern);
    EXPECT_EQ(re.ReplaceAllString(c.src, c.repl), c.want) << c.pattern << " on " << c.src << " with " << c.repl;
  }
}

TEST(RegexTest, ReplaceAllLiteralStringKeepsDollars) {
  Regex re = compile(R"((\d))");
  EXPECT_EQ(re.ReplaceAllLiteralString("a1b2", "$1"), "a$1b$1");
}

// The optional middle group takes no part in the match, which shows how each form reports that: an
// empty string among the texts, the pair -1, -1 among the offsets.
TEST(RegexTest, SubmatchesAndIndices) {
  Regex re = compile(R"((?P<first>\w+)(?:-(x))?\s(\w+))");
  EXPECT_EQ(re.NumSubexp(), 3);
  EXPECT_THAT(re.SubexpNames(), ElementsAre("", "first", "", ""));
  EXPECT_EQ(re.SubexpIndex("first"), 1);
  EXPECT_EQ(re.SubexpIndex("missing"), -1);
  EXPECT_EQ(re.SubexpIndex(""), -1);

  auto m = re.FindStringSubmatch("-> hello world");
  // Must be an ASSERT: the next line dereferences m, which is undefined when there was no match.
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(*m, ElementsAre("hello world", "hello", "", "world"));
  // The match starts at 3 because \w+ can't begin on "->" or the space. hello fills bytes 3 to 8,
  // the space is byte 8, and world runs from 9 to the end at 14.
  EXPECT_THAT(re.FindStringSubmatchIndex("-> hello world"), ElementsAre(3, 14, 3, 8, -1, -1, 9, 14));

  EXPECT_FALSE(re.FindStringSubmatch("nospace").has_value());
  EXPECT_TRUE(re.FindStringSubmatchIndex("nospace").empty());

  // An empty group that took part is "" with real offsets, not -1.
  Regex empty_group = compile("a(b*)c");
  // After the a at byte 1, b* matches nothing at offset 2 and c follows there, so the group is the
  // pair 2, 2.
  EXPECT_THAT(empty_group.FindStringSubmatchIndex("xac"), ElementsAre(1, 3, 2, 2));
}

// Forty groups and the whole match make 41 pairs of offsets. Group 40 captures the character made
// with i = 39, and 39 % 26 is 13, the letter n. In the replacement, $40 has to be read as group
// 40, not as group 4 followed by a zero.
TEST(RegexTest, ManyGroupsBeyondTheInlineBuffer) {
  std::string pattern, text, repl;
  for (int i = 0; i < 40; i++) {
    pattern += "(.)";
    text += static_cast<char>('a' + i % 26);
  }
  Regex re = compile(pattern);
  auto m = re.FindStringSubmatch(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), 41u);
  EXPECT_EQ((*m)[40], "n");
  EXPECT_EQ(re.ReplaceAllString(text, "$40$1"), "na");
}

// Each pattern could also match differently: a|ab would give ab under longest-match rules, and a+
// without the lazy mark would take all three letters.
TEST(RegexTest, LeftmostFirstAndUnanchored) {
  EXPECT_EQ(compile("a|ab").FindStringSubmatch("ab")->at(0), "a");  // first alternative wins
  EXPECT_EQ(compile("a+?").FindStringSubmatch("aaa")->at(0), "a");
  EXPECT_TRUE(compile("b").MatchString("abc"));
  EXPECT_FALSE(compile("^b").MatchString("abc"));
  EXPECT_TRUE(compile("").MatchString(""));
  // A default string_view has a null data pointer, so this covers empty text that points at no
  // memory.
  EXPECT_TRUE(compile("").MatchString(std::string_view()));
  // $ is the end of the text only, not before a final line end.
  EXPECT_FALSE(compile("a$").MatchString("a\n"));
  EXPECT_TRUE(compile("(?m)a$").MatchString("a\n"));
}

// A limit of 0 asks for no matches, unlike a negative one, which lifts the limit. The last case
// skips the empty match at offset 4, right after aaa, and keeps the one at 5.
TEST(RegexTest, FindAllString) {
  Regex re = compile(R"(\d+)");
  EXPECT_THAT(re.FindAllString("a1b22c333", -1), ElementsAre("1", "22", "333"));
  EXPECT_THAT(re.FindAllString("a1b22c333", 2), ElementsAre("1", "22"));
  EXPECT_TRUE(re.FindAllString("a1", 0).empty());
  EXPECT_TRUE(re.FindAllString("abc", -1).empty());
  EXPECT_THAT(compile("a*").FindAllString("baaac", -1), ElementsAre("", "aaa", ""));
}

// Whole messages are compared, so a change in the wording or in the quoted part of the pattern
// fails here.
TEST(RegexTest, CompileErrors) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {"(a", "error parsing regexp: missing closing ): `(a`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {R"(\8)", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"(?z)", "error parsing regexp: invalid or unsupported Perl syntax: `(?z`"},
      {"(?<=a)b", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"(?P<a-b>x)", "error parsing regexp: invalid named capture: `(?P<a-b>`"},
      // the short form is reported as written
      {"(?<a-b>x)", "error parsing regexp: invalid named capture: `(?<a-b>`"},
      {"(?<n>a)(b", "error parsing regexp: missing closing ): `(?<n>a)(b`"},
      {"\xff", "error parsing regexp: invalid UTF-8: ``"},
  };
  for (const Case& c : cases) {
    Result<Regex> re = Regex::Compile(c.pattern);
    // Stops the test when a pattern compiles after all, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(re.ok()) << c.pattern;
    EXPECT_EQ(re.error().message(), c.want);
  }
}

TEST(RegexTest, ShortNamedGroupFormOnlyWhereItIsAGroup) {
  // Inside a class, after an escape or in a quoted literal, (?< is text.
  EXPECT_TRUE(compile(R"([(?<]x)").MatchString("<x"));
  // The escaped parenthesis is made optional by the question mark, so this pattern matches <a>
  // with or without a parenthesis before it.
  EXPECT_TRUE(compile(R"(\(?<a>)").MatchString("<a>"));
  EXPECT_TRUE(compile(R"(\Q(?<a>\E)").MatchString("(?<a>"));
  // The bracket that ends [:alpha:] must not be taken for the end of the outer class.
  EXPECT_TRUE(compile(R"([[:alpha:](?<]+)").MatchString("(?<"));
  // A closing bracket placed first in a class is an ordinary member, so the class ends at the
  // second one and a real named group follows.
  Regex re = compile(R"([]a](?<n>b))");
  EXPECT_EQ(re.SubexpIndex("n"), 1);
  EXPECT_EQ(re.String(), R"([]a](?<n>b))");  // the source as given
}

TEST(RegexTest, QuoteMeta) {
  std::string special = R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n\o)";
  std::string quoted = QuoteMeta(special);
  EXPECT_EQ(quoted, R"(a\.b\+c\*d\?e\(f\)g\|h\[i\]j\{k\}l\^m\$n\\o)");
  // The anchors make the quoted pattern account for the whole text, so a metacharacter left active
  // could not pass by matching a part of it.
  Regex re = compile("^" + quoted + "$");
  EXPECT_TRUE(re.MatchString(special));
  EXPECT_EQ(QuoteMeta("plain-text_é"), "plain-text_é");
}

// Each thread works on its own copy of re, captured by value, while ok is shared by reference. The
// threads only count successes; 4 threads of 200 rounds must give 800.
TEST(RegexTest, CopiesShareOneProgramAcrossThreads) {
  Regex re = compile(R"((\w+)@(\w+))");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([re, &ok] {
      for (int i = 0; i < 200; i++) {
        if (re.ReplaceAllString("x user@host y", "$2/$1") == "x host/user y") ok++;
      }
    });
  }
  // Joining comes before reading the count, and before ok and the threads are destroyed:
  // destroying a thread that is still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 800);
}

TEST(RegexTest, EmptyRegexKnowsItIsEmpty) {
  Regex re;
  EXPECT_FALSE(re.valid());
  re = compile("a");
  EXPECT_TRUE(re.valid());
}

}  // namespace
}  // namespace ferni::lib::regex
