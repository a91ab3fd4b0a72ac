/*
 * Checks the highlighter by exact output and by round trip. The exact cases are written in a short
 * span notation that spans() expands into the expected HTML, and highlight() produces the actual
 * one. The round trip feeds random fragments to sixteen languages and uses plainText() to turn the
 * HTML back into source, which must equal the input. Language lookup and plain escaping have small
 * tests of their own.
 */
#include "lib/markdown/highlight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace ferni::lib::markdown {
namespace {

// Expected output written as "«cls:text»" for a span; all text is escaped
// here, so the cases read like the source they highlight.
std::string spans(std::string_view notation) {
  // Alternates between plain text up to the next « and one span up to its ». A span needs both its
  // colon and its closing mark, as neither is checked for.
  std::string out;
  while (!notation.empty()) {
    size_t open = notation.find("«");
    // With no « left, open is npos and substr takes the whole rest, so this append has to come
    // before the break.
    AppendEscapedHTML(out, notation.substr(0, open));
    if (open == std::string_view::npos) break;
    // The marks take more than one byte in UTF-8, so their size is measured rather than assumed to
    // be 1.
    notation.remove_prefix(open + std::string_view("«").size());
    // The first colon ends the class name, so the text may contain colons itself: "«op::=»" splits
    // at index 2 of "op::=" into class "op" and text ":=".
    size_t colon = notation.find(':');
    size_t close = notation.find("»", colon + 1);
    out += "<span class=\"" + std::string(notation.substr(0, colon)) + "\">";
    AppendEscapedHTML(out, notation.substr(colon + 1, close - colon - 1));
    out += "</span>";
    notation.remove_prefix(close + std::string_view("»").size());
  }
  return out;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. For an unknown language
// the failure is recorded and the caller goes on to compare an empty string.
std::string highlight(std::string_view lang, std::string_view code) {
  std::string out;
  EXPECT_TRUE(HighlightCode(out, lang, code)) << lang;
  return out;
}

// Many cases turn on a character whose meaning depends on its surroundings: "/" opens a regular
// expression after "=" but divides after a name in JavaScript, "#" starts a comment in shell and
// YAML after a space but not inside a#b, and "'" opens a lifetime or a character in Rust.
// Neighbouring spans of one class stay separate, as the two halves of 'it''s' in SQL show.
TEST(HighlightTest, TokensPerLanguage) {
  struct Case {
    const char* lang;
    std::string_view code;
    std::string_view want;
  } cases[] = {
      {"go", "func f() { s := `a\n\"b` + \"c\\\"d\" // x\n}",
       "«kw:func» f() { s «op::=» «str:`a\n\"b`» «op:+» «str:\"c\\\"d\"» «com:// x»\n}"},
      {"go", "var x int = 0x1F + 1.5e-3 + nil", "«kw:var» x «ty:int» «op:=» «num:0x1F» «op:+» «num:1.5e-3» «op:+» «lit:nil»"},
      {"c", "#include <a.h>\n#define M \\\n  1\nint x; /* c */", "«pp:#include <a.h>»\n«pp:#define M \\\n  1»\n«ty:int» x; «com:/* c */»"},
      {"c", "char c = '\\''; u8\"s\"", "«ty:char» c «op:=» «str:'\\''»; «str:u8\"s\"»"},
      {"cpp", "auto s = R\"x(a\")x\"; int n = 1'000;", "«kw:auto» s «op:=» «str:R\"x(a\")x\"»; «ty:int» n «op:=» «num:1'000»;"},
      {"rust", "#[test] fn f<'a>(c: char) { let _ = ('x', b'\\n', r#\"q\"\"#); m!(1..2); }",
       "«pp:#[test]» «kw:fn» f«op:<»«var:'a»«op:>»(c«op::» «ty:char») { «kw:let» _ «op:=» («str:'x'», «str:b'\\n'», "
       "«str:r#\"q\"\"#»); «pp:m!»(«num:1»..«num:2»); }"},
      {"rust", "/* a /* b */ c */ x", "«com:/* a /* b */ c */» x"},
      {"python", "@dec\ndef f(x=None):\n    return rb'\\x' + \"\"\"a\n\"\"\" # c",
       "«pp:@dec»\n«kw:def» f(x«op:=»«lit:None»)«op::»\n    «kw:return» «str:rb'\\x'» «op:+» «str:\"\"\"a\n\"\"\"» «com:# c»"},
      {"python", "a @ b", "a «op:@» b"},
      {"js", "let r = /a\\/[/]b/g, d = x / y / z;", "«kw:let» r «op:=» «str:/a\\/[/]b/g», d «op:=» x «op:/» y «op:/» z;"},
      {"js", "const t = `a ${b}\nc`; $x", "«kw:const» t «op:=» «str:`a ${b}\nc`»; $x"},
      {"ts", "@Input() x: number", "«pp:@Input»() x«op::» «ty:number»"},
      {"java", "@Override public String s = \"\"\"\nx\"\"\";", "«pp:@Override» «kw:public» «ty:String» s «op:=» «str:\"\"\"\nx\"\"\"»;"},
      {"json", "{\"k\": [-1.5e2, true, null, \"v\"]}", "{«key:\"k\"»«op::» [«num:-1.5e2», «lit:true», «lit:null», «str:\"v\"»]}"},
      {"yaml", "---\nkey: v # c\n- name: 'x'\n  when: 2024-01-02\nref: *a\n...",
       "«pp:---»\n«key:key»«op::» v «com:# c»\n«op:-» «key:name»«op::» «str:'x'»\n  «key:when»«op::» «num:2024-01-02»\n"
       "«key:ref»«op::» «var:*a»\n«pp:...»"},
      {"yaml", "url: http://a#b", "«key:url»«op::» http«op::»//a#b"},
      {"toml", "[a.b]\nk = \"v#\" # c\nd = 1979-05-27 07:32:00Z\n\"q\" = '''x'''",
       "«sec:[a.b]»\n«key:k» «op:=» «str:\"v#\"» «com:# c»\n«key:d» «op:=» «num:1979-05-27 07:32:00Z»\n«key:\"q\"» «op:=» «str:'''x'''»"},
      {"bash", "if [ \"$1\" ]; then echo ${x} $@ 'a$b' a#b # c\nfi",
       "«kw:if» [ «str:\"$1\"» ]«op:;» «kw:then» «ty:echo» «var:${x}» «var:$@» «str:'a$b'» a#b «com:# c»\n«kw:fi»"},
      {"sql", "Select * FROM t WHERE a = 'it''s' -- c", "«kw:Select» «op:*» «kw:FROM» t «kw:WHERE» a «op:=» «str:'it'»«str:'s'» «com:-- c»"},
      {"css", "a:hover, .c > #i { color: #fff !important; width: 50%; }",
       "«tag:a»:«kw:hover», «attr:.c» «op:>» «attr:#i» { «key:color»: «num:#fff» «kw:!important»; «key:width»: «num:50%»; }"},
      {"css", "@media (x) { p { margin: 0 } }", "«kw:@media» («tag:x») { «tag:p» { «key:margin»: «num:0» } }"},
      {"php", "<?php $x = NEW Foo(); # c\n?>", "«pp:<?php» «var:$x» «op:=» «kw:NEW» Foo(); «com:# c»\n«pp:?>»"},
      {"html", "<!-- c --><a href=\"x&amp;\" b=c d>T &amp; U</a><br/>",
       "«com:<!-- c -->»«tag:<a» «attr:href»=«str:\"x&amp;\"» «attr:b»=«str:c» «attr:d»«tag:>»T «lit:&amp;» U«tag:</a»«tag:>»«tag:<br»«tag:/>»"},
      {"xml", "<?xml version=\"1.0\"?><x><![CDATA[<y>]]></x>", "«pp:<?xml version=\"1.0\"?>»«tag:<x»«tag:>»«str:<![CDATA[<y>]]>»«tag:</x»«tag:>»"},
      {"html", "<SCRIPT>if (a < b) x = \"</b>\";</script>",
       "«tag:<SCRIPT»«tag:>»«kw:if» (a «op:<» b) x «op:=» «str:\"</b>\"»;«tag:</script»«tag:>»"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(std::string(c.lang) + ": " + std::string(c.code));
    EXPECT_EQ(highlight(c.lang, c.code), spans(c.want));
  }
}

TEST(HighlightTest, LanguageNames) {
  for (const char* name : {"go", "Go", "golang", "PY", "c++", "hpp", "JS", "tsx", "yml", "shell", "zsh", "PostgreSQL", "svg"})
    EXPECT_TRUE(KnownLanguage(name)) << name;
  // Names are matched whole, without trimming or removing a prefix, so "go " and "language-go" are
  // unknown. Callers have to cut the name out first, as the Markdown renderer does.
  for (const char* name : {"", "text", "plaintext", "brainfuck", "go ", "language-go"}) {
    EXPECT_FALSE(KnownLanguage(name)) << name;
    // Starts with content so that anything written before the lookup fails, or a cleared buffer,
    // shows up in the comparison.
    std::string out = "kept";
    EXPECT_FALSE(HighlightCode(out, name, "x < y"));
    EXPECT_EQ(out, "kept");
  }
}

// Strips the spans and undoes the escaping; fails the test on a malformed
// or nested span.
std::string plainText(std::string_view html) {
  std::string out;
  bool in_span = false;
  while (!html.empty()) {
    // Tags are recognised before the checks for raw < and > below. Source that itself contains
    // "<span" arrives as "&lt;span", so it cannot be mistaken for the highlighter's markup.
    if (html.starts_with("<span class=\"")) {
      EXPECT_FALSE(in_span) << "nested span";
      size_t end = html.find("\">");
      EXPECT_NE(end, std::string_view::npos);
      html.remove_prefix(end + 2);
      in_span = true;
    } else if (html.starts_with("</span>")) {
      EXPECT_TRUE(in_span) << "stray </span>";
      html.remove_prefix(7);
      in_span = false;
    } else if (html[0] == '&') {
      size_t semi = html.find(';');
      std::string_view entity = html.substr(0, semi + 1);
      // Accepts just the four entities that AppendEscapedHTML is expected to write. Any other
      // form, such as a numeric one for the apostrophe, is a failure even if a browser would show
      // the same text.
      if (entity == "&amp;") out += '&';
      else if (entity == "&lt;") out += '<';
      else if (entity == "&gt;") out += '>';
      else if (entity == "&quot;") out += '"';
      else ADD_FAILURE() << "unexpected entity " << entity;
      html.remove_prefix(semi + 1);
    } else {
      EXPECT_NE(html[0], '<') << "raw < in output";
      EXPECT_NE(html[0], '>') << "raw > in output";
      // Copies a single byte, not a character, so invalid UTF-8 in the input is compared byte for
      // byte.
      out += html[0];
      html.remove_prefix(1);
    }
  }
  EXPECT_FALSE(in_span) << "unclosed span";
  return out;
}

// Whatever the input (unterminated strings and comments, stray quotes,
// invalid UTF-8), every language gives back all of it, once, escaped.
TEST(HighlightTest, OutputIsTheInputEscapedForEveryLanguage) {
  const char* langs[] = {"c", "cpp", "go", "rust", "python", "js", "ts", "java", "json", "yaml",
                         "toml", "sh", "sql", "css", "php", "html"};
  // Openers, closers and halves of tokens, so that random joins leave constructs unterminated or
  // overlapping. "\xff" and "\xe2\x80" are an invalid byte and a sequence cut short.
  const std::string_view pieces[] = {
      "\"", "'", "`", "\"\"\"", "'''", "/*", "*/", "//", "#", "--", "<!--", "-->", "<", ">", "</", "/>",
      "&", "&amp;", "\\", "\n", " ", "\t", "$", "${", "}", "{", "[", "]", "(", ")", "@", "r#\"", "R\"x(",
      ")x\"", "'a", "b'", "0x", "1", ".5", "1e+", "-", "=", ":", ";", "/", "<?php", "?>", "<script>",
      "</script>", "<style>", "<![CDATA[", "---", "...", "+++", "é", "\xff", "\xe2\x80", "key", "if",
      "!", "!important", "#[", "x!", "`${", ".", "..", "1'0", "- ", "*a", "&a", "!!"};
  // The fixed seed makes a failing input come up again on the next run with the same standard
  // library.
  std::mt19937 rng(12345);
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 300; ++round) {
    std::string input;
    // n can start at 0, so the empty input is among the possible rounds.
    for (int n = length(rng); n > 0; --n) input += pieces[pick(rng)];
    for (const char* lang : langs) {
      std::string out;
      // ASSERT ends the test at the first failure; otherwise one bug could be reported up to 4800
      // times (300 rounds of 16 languages).
      ASSERT_TRUE(HighlightCode(out, lang, input)) << lang;
      ASSERT_EQ(plainText(out), input) << lang << " on " << testing::PrintToString(input);
    }
  }
}

TEST(HighlightTest, EscapesHTML) {
  std::string out;
  // The apostrophe comes through unchanged, so escaped text placed in an attribute needs double
  // quotes around it.
  AppendEscapedHTML(out, "a<b>&\"c'");
  EXPECT_EQ(out, "a&lt;b&gt;&amp;&quot;c'");
}

}  // namespace
}  // namespace ferni::lib::markdown
