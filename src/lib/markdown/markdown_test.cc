/*
 * Runs small documents through RenderMarkdown and compares the HTML, by fragments for the extended
 * syntax and raw HTML, and in full for headings and code blocks. The expected strings contain
 * cmark-gfm's own markup as well as what this library adds, down to line breaks, so a change in
 * either shows up. The last test renders one document from several threads and checks the results
 * after they have finished.
 */
#include "lib/markdown/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ferni::lib::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A rendering error is recorded as a failure and yields an empty string, so the caller's
// comparison still runs and *html is not read without a value.
std::string render(std::string_view text) {
  Result<std::string> html = RenderMarkdown(text);
  EXPECT_TRUE(html.ok()) << html.error().message();
  return html.ok() ? *html : "";
}

TEST(MarkdownTest, RendersTheExtendedSyntax) {
  std::string html = render(
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n"
      "- [x] done\n- [ ] todo\n\n"
      "Text[^n] with ~~old~~ and https://example.com/x.\n\n"
      "[^n]: The note.\n\n"
      "```go\nfunc main() {}\n```\n");
  EXPECT_THAT(html, HasSubstr("<table>\n<thead>\n<tr>\n<th>a</th>"));
  EXPECT_THAT(html, HasSubstr("<td>2</td>"));
  EXPECT_THAT(html, HasSubstr("<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>"));
  EXPECT_THAT(html, HasSubstr("<li><input type=\"checkbox\" disabled=\"\" /> todo</li>"));
  // The label "n" goes into the identifiers, while the visible text is the note's number, 1.
  EXPECT_THAT(html, HasSubstr("<a href=\"#fn-n\" id=\"fnref-n\" data-footnote-ref>1</a>"));
  EXPECT_THAT(html, HasSubstr("<li id=\"fn-n\">\n<p>The note."));
  EXPECT_THAT(html, HasSubstr("<del>old</del>"));
  // The full stop that ends the sentence stays outside the link.
  EXPECT_THAT(html, HasSubstr("<a href=\"https://example.com/x\">https://example.com/x</a>."));
  // The code went through the highlighter: the keyword has a span, and main, an ordinary name, is
  // left as text.
  EXPECT_THAT(html, HasSubstr("<pre><code class=\"language-go\"><span class=\"kw\">func</span> main() {}\n</code></pre>\n"));
}

// The text is the page author's own: raw HTML and links of any scheme stay.
TEST(MarkdownTest, PassesRawHTMLAndLinksThrough) {
  std::string html = render(
      "Inline <b class=\"x\">bold</b> and [run](javascript:go()).\n\n"
      "<div onclick=\"f()\">\n<script>alert(1)</script>\n</div>\n");
  EXPECT_THAT(html, HasSubstr("Inline <b class=\"x\">bold</b> and <a href=\"javascript:go()\">run</a>."));
  // The script element survives because the tagfilter extension, which would escape its opening
  // bracket, is not attached by the renderer.
  EXPECT_THAT(html, HasSubstr("<div onclick=\"f()\">\n<script>alert(1)</script>\n</div>"));
  // cmark writes this phrase in a comment where it drops raw HTML, which it does when
  // CMARK_OPT_UNSAFE is not set.
  EXPECT_THAT(html, Not(HasSubstr("raw HTML omitted")));
}

// Covers the identifier and the heading's markup together, since the heading is rendered first and
// the id inserted afterwards. In the raw HTML case the tags are skipped, "&" and the quotes are
// dropped, and the spaces around them merge into one dash, giving "a-q".
TEST(MarkdownTest, HeadingIdentifiers) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"words and punctuation", "# Hello, World!", "<h1 id=\"hello-world\">Hello, World!</h1>\n"},
      {"inline markup", "## Use `go run` *now*", "<h2 id=\"use-go-run-now\">Use <code>go run</code> <em>now</em></h2>\n"},
      {"setext", "Title\n=====", "<h1 id=\"title\">Title</h1>\n"},
      {"duplicates", "# A\n# A\n# A-1\n# A",
       "<h1 id=\"a\">A</h1>\n<h1 id=\"a-1\">A</h1>\n<h1 id=\"a-1-1\">A-1</h1>\n<h1 id=\"a-2\">A</h1>\n"},
      {"keeps dashes and underscores", "### snake_case and kebab-case", "<h3 id=\"snake_case-and-kebab-case\">snake_case and kebab-case</h3>\n"},
      {"non-ASCII letters stay, symbols go", "# Café — ünïcode ✓", "<h1 id=\"café-ünïcode\">Café — ünïcode ✓</h1>\n"},
      {"nothing usable", "# !!!\n#", "<h1 id=\"heading\">!!!</h1>\n<h1 id=\"heading-1\"></h1>\n"},
      {"nested in a quote", "> ## Q", "<blockquote>\n<h2 id=\"q\">Q</h2>\n</blockquote>\n"},
      {"raw HTML adds nothing to the id", "# a <b>&amp;</b> \"q\"", "<h1 id=\"a-q\">a <b>&amp;</b> &quot;q&quot;</h1>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.text), c.want);
  }
}

// The class keeps the language as the author typed it, so "Python" stays capitalised although the
// lookup ignores case. Blocks without a language, fenced or indented, keep cmark's own markup and
// get no class.
TEST(MarkdownTest, CodeBlocks) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"unknown language escaped plainly", "```nosuch\n<a> & \"b\"\n```",
       "<pre><code class=\"language-nosuch\">&lt;a&gt; &amp; &quot;b&quot;\n</code></pre>\n"},
      {"no language", "```\n<x>\n```", "<pre><code>&lt;x&gt;\n</code></pre>\n"},
      {"indented", "    <x>", "<pre><code>&lt;x&gt;\n</code></pre>\n"},
      {"first word of the info string", "~~~ Python {linenos=true}\nNone\n~~~",
       "<pre><code class=\"language-Python\"><span class=\"lit\">None</span>\n</code></pre>\n"},
      {"language text escaped", "```a\"><script>\nx\n```", "<pre><code class=\"language-a&quot;&gt;&lt;script&gt;\">x\n</code></pre>\n"},
      {"empty block", "```go\n```", "<pre><code class=\"language-go\"></code></pre>\n"},
      {"inside a list", "- item\n\n  ```sh\n  echo $HOME\n  ```",
       "<ul>\n<li>\n<p>item</p>\n<pre><code class=\"language-sh\"><span class=\"ty\">echo</span> <span class=\"var\">$HOME</span>\n</code></pre>\n</li>\n</ul>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.text), c.want);
  }
}

TEST(MarkdownTest, EmptyAndPlainInput) {
  // An empty document is a valid result, not an error.
  EXPECT_EQ(render(""), "");
  EXPECT_EQ(render("Hello *you*"), "<p>Hello <em>you</em></p>\n");
}

// Every call builds its own parser, so calls from many threads at once give
// the same result.
TEST(MarkdownTest, ConcurrentCalls) {
  // Uses extensions, a heading and a highlighted block, so each call goes through parsing, both
  // rewriting steps and the final rendering.
  const std::string doc = "# T\n\n| a |\n|---|\n| 1 |\n\n- [x] y\n\n```go\nvar x\n```\n";
  const std::string want = render(doc);
  // Sized before the threads start and not resized later; each thread writes its own element, so
  // no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        Result<std::string> html = RenderMarkdown(doc);
        // An error message takes the place of the HTML and then fails the comparison with want.
        got[i] = html.ok() ? *html : html.error().message();
        // Stops at the first difference, so that a later correct round cannot overwrite it.
        if (got[i] != want) return;
      }
    });
  // Joining comes first because the threads write to got and read doc and want by reference.
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace ferni::lib::markdown
