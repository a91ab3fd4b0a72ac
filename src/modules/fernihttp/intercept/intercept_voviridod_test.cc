/*
 * Checks the JSON that the intercept directive adapts to, and the exact error texts for malformed
 * blocks. Each case passes a site body through the local runSite, which puts the output into a
 * stable member order, and compares it with a full string. Most expected routes are built by
 * route(), so a case needs to spell out only its handle_response array. The cases also pin down
 * the order of the resulting handlers and when matcher names are looked up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "modules/fernihttp/intercept/intercept.h"

namespace ferni::fernihttp::intercept {
namespace {

// The route line with its members sorted (the adapter sorts handler members).
std::string runSite(std::string_view body) {
  // The qualified call reaches the golden helper; an unqualified one would call this function
  // again.
  std::string out = ferniconfig::httpfernifile::golden::runSite(body);
  // Errors and other output are passed on unchanged, so the error cases compare the raw text.
  if (!out.starts_with("route ")) return out;
  // Skips the six characters of "route " to leave only the JSON.
  lib::Result<lib::json::Value> v = lib::json::Parse(std::string_view(out).substr(6));
  // The leading "!" keeps a parse failure from looking like a route line, so the comparison fails
  // and shows the message.
  if (!v) return "!" + v.error().message();
  lib::Result<std::string> sorted = lib::json::Encode(*v, {.sort_keys = true});
  return "route " + (sorted ? *sorted : sorted.error().message());
}

// The members are written in sorted order to agree with runSite: "handle_response" comes before
// "handler" because '_' sorts before 'r'.
std::string route(std::string_view handle_response) {
  return R"(route {"handle":[{"handle_response":)" + std::string(handle_response) + R"(,"handler":"intercept"}]})";
}

TEST(InterceptDirective, Blocks) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string err = "error: parsing fernifile tokens for 'intercept': ";
  const Case cases[] = {
      {"intercept {\n  replace_status 418\n}", route(R"([{"status_code":418}])")},
      {"intercept {\n  @nf status 404\n  replace_status @nf 410\n}",
       route(R"([{"match":{"status_code":[404]},"status_code":410}])")},
      {"intercept /api* {\n  replace_status 418\n}",
       R"(route {"handle":[{"handle_response":[{"status_code":418}],"handler":"intercept"}],"match":[{"path":["/api*"]}]})"},
      // Handlers with a matcher first; replace_status lines before blocks.
      {"intercept {\n  handle_response {\n    respond 1\n  }\n  replace_status 201\n  handle_response @e {\n    "
       "respond 2\n  }\n  @e status 5\n  replace_status @e 502\n}",
       route(R"([{"match":{"status_code":[5]},"status_code":502},{"match":{"status_code":[5]},"routes":[{"handle":[{"body":"2","handler":"static_response"}]}]},{"status_code":201},{"routes":[{"handle":[{"body":"1","handler":"static_response"}]}]}])")},
      {"intercept {\n  handle_response {\n  }\n}", route(R"([{"routes":[]}])")},
      {"intercept {\n  replace_status\n}",
       err + "must have one or two arguments: an optional response matcher, and a status code, at Voviridod:3"},
      {"intercept {\n  replace_status a b c\n}",
       err + "must have one or two arguments: an optional response matcher, and a status code, at Voviridod:3"},
      {"intercept {\n  replace_status nf 410\n}",
       err + "must use a named response matcher, starting with '@', at Voviridod:3"},
      // A matcher defined later is unknown to replace_status ...
      {"intercept {\n  replace_status @nf 410\n  @nf status 404\n}",
       err + "no named response matcher defined with name 'nf', at Voviridod:3"},
      {"intercept {\n  replace_status 418 {\n    respond 1\n  }\n}",
       err + "cannot define routes for 'replace_status', use 'handle_response' instead., at Voviridod:4"},
      {"intercept {\n  handle_response @a @b {\n  }\n}",
       err + "too many arguments for 'handle_response': only a single response matcher name is allowed, but got: "
             "[@a @b], at Voviridod:3"},
      {"intercept {\n  handle_response @x {\n  }\n}",
       err + "no named response matcher defined with name 'x', at Voviridod:3"},
      {"intercept {\n  handle_response x {\n  }\n}",
       err + "must use a named response matcher, starting with '@', at Voviridod:3"},
      {"intercept {\n  bogus\n}", err + "unrecognized subdirective bogus, at Voviridod:3"},
      {"intercept {\n  handle_response {\n    nonsense\n  }\n}",
       err + "unrecognized directive: nonsense - are you sure your Voviridod structure (nesting and braces) is "
             "correct?, at Voviridod:5"},
  };
  // The body is printed on failure, since the cases carry no names.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

// ... while handle_response blocks resolve names after the whole block.
TEST(InterceptDirective, HandleResponseSeesLaterMatchers) {
  // The matcher is defined after the block that uses it, and the result still carries its 404. The
  // same order with replace_status is an error in the table above.
  EXPECT_EQ(runSite("intercept {\n  handle_response @nf {\n    respond 1\n  }\n  @nf status 404\n}"),
            route(R"([{"match":{"status_code":[404]},"routes":[{"handle":[{"body":"1","handler":"static_response"}]}]}])"));
}

}  // namespace
}  // namespace ferni::fernihttp::intercept
