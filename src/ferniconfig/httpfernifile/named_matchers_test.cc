/*
 * Checks placeholder rewriting, the lookup from placeholder back to shorthand, and the matcher
 * sets built from site addresses. The tests are mostly tables of input and expected text;
 * parseMatcherDefinitions is not exercised here. Matcher sets are compared as marshaled JSON, so
 * the order of sets and of hosts counts as well as their content.
 */
#include "ferniconfig/httpfernifile/named_matchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

TEST(ShorthandReplacer, RewritesShorthands) {
  const ShorthandReplacer r = NewShorthandReplacer();
  struct Case {
    std::string in, want;
  };
  // Beside plain rewrites, the rows fix the edges: a dot in a name that may not hold one, an empty
  // name, an unknown shorthand, nested braces and a missing closing brace.
  const Case cases[] = {
      {"{host}", "{http.request.host}"},
      {"{header.X-Forwarded-For}", "{http.request.header.X-Forwarded-For}"},
      {"{re.name.1}", "{http.regexp.name.1}"},
      {"{labels.0}", "{http.request.host.labels.0}"},
      {"{header.a.b}", "{header.a.b}"},
      {"{header.}", "{http.request.header.}"},
      {"{foo}", "{foo}"},
      {"{path} and {path.1}", "{http.request.uri.path} and {http.request.uri.path.1}"},
      {"{{host}}", "{{http.request.host}}"},
      {"{orig_?query}{%uri}{?query}", "{http.request.orig_uri.prefixed_query}{http.request.uri_escaped}"
                                      "{http.request.uri.prefixed_query}"},
      {"{client_ip}:{upstream_hostport}", "{http.vars.client_ip}:{http.reverse_proxy.upstream.hostport}"},
      {"{file_match.relative}{file.base}", "{http.matchers.file.relative}{http.request.uri.path.file.base}"},
      {"{rp.upstream.address}{resp.status_code}{err.message}",
       "{http.reverse_proxy.upstream.address}{http.intercept.status_code}{http.error.message}"},
      {"{cookie.sid}{query.q}{vars.x}", "{http.request.cookie.sid}{http.request.uri.query.q}{http.vars.x}"},
      {"plain text", "plain text"},
      {"{host", "{host"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Replace(c.in), c.want) << c.in;

  // Every kind of token is rewritten, only its text changes.
  std::vector<voviridod::Token> segment(3);
  segment[0].text = "respond";
  segment[1].text = "{host}";
  segment[1].was_quoted = voviridod::kDoubleQuoted;
  segment[2].text = "a {uri}\n";
  segment[2].was_quoted = voviridod::kHeredoc;
  segment[2].heredoc_marker = "EOF";
  r.ApplyToSegment(&segment);
  EXPECT_EQ(segment[1].text, "{http.request.host}");
  EXPECT_EQ(segment[1].was_quoted, voviridod::kDoubleQuoted);
  EXPECT_EQ(segment[2].text, "a {http.request.uri}\n");
  // Both overloads take a pointer, so a bare nullptr would be ambiguous; the cast selects the
  // vector one, which must return without doing anything.
  r.ApplyToSegment(static_cast<std::vector<voviridod::Token>*>(nullptr));
}

TEST(WasReplacedPlaceholderShorthand, NamesTheShorthand) {
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{http.request.host}"), "{host}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("http.request.host"), "{host}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{http.vars.client_ip}"), "{client_ip}");
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{http.request.header.X}"), "");
  // A shorthand is not its own placeholder, so nothing is found.
  EXPECT_EQ(WasReplacedPlaceholderShorthand("{host}"), "");
}

TEST(CompileEncodedMatcherSets, FromSiteAddresses) {
  struct Case {
    std::vector<SiteHostPath> addresses;
    std::string want;
  };
  // The rows cover grouping by path, a repeated host, and an address without host placed before or
  // after one with a host. In the row with /foo before /bar, a.example stays on /foo, because the
  // later address clears only its own pair. No addresses must give "[]".
  const Case cases[] = {
      {{{"a.example", ""}, {"b.example", ""}, {"a.example", "/api"}},
       R"([{"host":["a.example","b.example"]},{"host":["a.example"],"path":["/api"]}])"},
      {{{"a.example", ""}, {"", ""}}, "[]"},
      {{{"", ""}, {"a.example", ""}}, "[]"},
      {{{"", "/bar"}, {"a.example", "/foo"}}, R"([{"path":["/bar"]},{"path":["/foo"]}])"},
      {{{"a.example", "/foo"}, {"", "/bar"}}, R"([{"host":["a.example"],"path":["/foo"]},{"path":["/bar"]}])"},
      {{{"a.example", ""}, {"a.example", ""}}, R"([{"host":["a.example"]}])"},
      {{}, "[]"},
  };
  for (const Case& c : cases) {
    // Empty keys are enough, since they appear only in error text.
    Result<fernihttp::RawMatcherSets> sets = compileEncodedMatcherSets(c.addresses, {});
    // Has to be an ASSERT: the next line dereferences the result, which holds no sets after a
    // failure.
    ASSERT_TRUE(sets.ok());
    EXPECT_EQ(*lib::json::Marshal(*sets), c.want);
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
