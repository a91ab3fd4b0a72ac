/*
 * Runs the four rewriting directives through the config-file adapter and compares what comes out
 * with stored text. One table drives the test: runSite turns a row's body into a single string,
 * which begins with route on success and with error: on failure, so both outcomes share one
 * comparison. The rows do not depend on each other, and a new case needs only a new row.
 */
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::fernihttp::rewrite {
namespace {

using ferniconfig::httpfernifile::golden::runSite;

TEST(RewriteDirectives, Golden) {
  // One row: body is the text handed to runSite, and want is the string expected back.
  struct Case {
    // May span several lines, as when @m is defined ahead of the directive that uses it. The \\d+
    // in a body is the text \d+; the raw string in want shows two backslashes because JSON escapes
    // the one.
    std::string body;
    std::string want;
    bool prefix = false;  // the error text ends with a library's message
  };
  const Case cases[] = {
      {"rewrite /foo", R"(route {"handle":[{"handler":"rewrite","uri":"/foo"}]})"},
      {"@m path /a\nrewrite @m /foo", R"(route {"match":[{"path":["/a"]}],"handle":[{"handler":"rewrite","uri":"/foo"}]})"},
      {"rewrite /a/* /foo?x=1", R"(route {"match":[{"path":["/a/*"]}],"handle":[{"handler":"rewrite","uri":"/foo?x=1"}]})"},
      {"rewrite", "error: parsing fernifile tokens for 'rewrite': too few arguments; must have at least a rewrite "
                  "URI, at Voviridod:2"},
      {"rewrite * /a /b", "error: parsing fernifile tokens for 'rewrite': too many arguments; should only be a "
                          "matcher and a URI, at Voviridod:2"},
      {"rewrite foo /b", "error: parsing fernifile tokens for 'rewrite': too many arguments; should only be a "
                         "matcher and a URI, at Voviridod:2"},
      {"method get", R"(route {"handle":[{"handler":"rewrite","method":"get"}]})"},
      {"method /x PUT", R"(route {"match":[{"path":["/x"]}],"handle":[{"handler":"rewrite","method":"PUT"}]})"},
      {"method", "error: parsing fernifile tokens for 'method': wrong argument count or unexpected line ending "
                 "after 'method', at Voviridod:2"},
      {"uri strip_prefix /api", R"(route {"handle":[{"handler":"rewrite","strip_path_prefix":"/api"}]})"},
      {"uri strip_suffix .html", R"(route {"handle":[{"handler":"rewrite","strip_path_suffix":".html"}]})"},
      {"uri replace a b 2",
       R"(route {"handle":[{"handler":"rewrite","uri_substring":[{"find":"a","limit":2,"replace":"b"}]}]})"},
      {"uri replace a b", R"(route {"handle":[{"handler":"rewrite","uri_substring":[{"find":"a","replace":"b"}]}]})"},
      {"uri path_regexp ^/(.*)$ /x/$1",
       R"(route {"handle":[{"handler":"rewrite","path_regexp":[{"find":"^/(.*)$","replace":"/x/$1"}]}]})"},
      {"uri query -utm_source", R"(route {"handle":[{"handler":"rewrite","query":{"delete":["utm_source"]}}]})"},
      {"uri query +a 1", R"(route {"handle":[{"handler":"rewrite","query":{"add":[{"key":"a","val":"1"}]}}]})"},
      {"uri query old>new", R"(route {"handle":[{"handler":"rewrite","query":{"rename":[{"key":"old","val":"new"}]}}]})"},
      {"uri query a \\d+ x",
       R"(route {"handle":[{"handler":"rewrite","query":{"replace":[{"key":"a","replace":"x","search_regexp":"\\d+"}]}}]})"},
      {"uri query a 1", R"(route {"handle":[{"handler":"rewrite","query":{"set":[{"key":"a","val":"1"}]}}]})"},
      {"uri query", R"(route {"handle":[{"handler":"rewrite","query":{}}]})"},
      {"uri query {\n  -d\n  +a 1\n  b 2\n  +c 3\n  x>y\n}",
       R"(route {"handle":[{"handler":"rewrite","query":{"add":[{"key":"a","val":"1"},{"key":"c","val":"3"}],"delete":["d"],"rename":[{"key":"x","val":"y"}],"set":[{"key":"b","val":"2"}]}}]})"},
      {"uri replace a b x", "error: parsing fernifile tokens for 'uri': limit must be an integer; invalid: ", true},
      {"uri bogus", "error: parsing fernifile tokens for 'uri': unrecognized URI manipulation 'bogus', at Voviridod:2"},
      {"uri query a 1 {\n b 2\n}", "error: parsing fernifile tokens for 'uri': Cannot specify uri query rewrites in "
                                   "both argument and block, at Voviridod:3"},
      {"uri", "error: parsing fernifile tokens for 'uri': wrong argument count or unexpected line ending after "
              "'uri', at Voviridod:2"},
      {"uri strip_prefix", "error: parsing fernifile tokens for 'uri': wrong argument count or unexpected line "
                           "ending after 'strip_prefix', at Voviridod:2"},
      {"uri query -a b", "error: parsing fernifile tokens for 'uri': wrong argument count or unexpected line "
                         "ending after 'b', at Voviridod:2"},
      {"handle_path /api/* {\n method PUT\n}",
       R"(route {"match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"rewrite","strip_path_prefix":"/api"}]},{"handle":[{"handler":"rewrite","method":"PUT"}]}]}]})"},
      {"handle_path /api {\n}",
       R"(route {"match":[{"path":["/api"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"rewrite","strip_path_prefix":"/api"}]}]}]})"},
      {"handle_path /img* {\n}",
       R"(route {"match":[{"path":["/img*"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"rewrite","strip_path_prefix":"/img"}]}]}]})"},
      {"handle_path api {\n}",
       "error: parsing fernifile tokens for 'handle_path': path matcher must begin with '/', got api, at Voviridod:2"},
      {"handle_path", "error: parsing fernifile tokens for 'handle_path': wrong argument count or unexpected line "
                      "ending after 'handle_path', at Voviridod:2"},
  };
  // The checks use EXPECT, so the other rows still run after a mismatch; the body is printed
  // because rows have no name.
  for (const Case& c : cases) {
    const std::string got = runSite(c.body);
    // The limit error closes with the number parser's own message, so that row fixes only the text
    // up to it. The other rows must match in full, position included.
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.body << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace ferni::fernihttp::rewrite
