// Golden table of the response-handling lines of the reverse_proxy directive
// and of the copy_response directives.
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/golden/golden_util.h"

namespace ferni::ferniconfig::httpfernifile::golden {
namespace {

// Runs short site bodies through runSite and compares what comes back with an exact string, so
// both the JSON of the built route and the wording of each error are pinned. A body that parses
// gives "route " and the route's JSON; one that is refused gives "error: " and the message with
// its position. One table covers the lines inside reverse_proxy that choose and change responses,
// the other the two directives that write a held response. The rows share no state declared here,
// so the order of the rows in a table does not matter.
struct Case {
  // The positions in the expected errors run one ahead of this text's own lines: "replace_status
  // bad 503" is on its second line and is reported at Voviridod:3.
  std::string_view body;
  // Compared as a whole string, so the order of the JSON keys counts too: "match" stands before
  // "handle" in a route, while a handler's own keys come sorted.
  std::string_view want;
};

// A class such as 5xx becomes the single digit 5 in the matcher's list, while 500 stays whole. A
// literal status is written as a JSON number and a placeholder as a string, since its value is
// known only when a response arrives.
TEST(ReverseProxyResponseDirective, Forms) {
  // The handler stops at the first entry that matches, so an entry without a matcher placed first
  // would hide the ones behind it. That is why the second row, written as block 201, block @err,
  // replace_status 404, comes out as @err, 404, 201. The @bad row shows that replace_status,
  // unlike handle_response, needs its matcher defined on an earlier line.
  const Case cases[] = {
      {"reverse_proxy a:1 {\n @err status 5xx\n replace_status @err 503\n}",
       R"(route {"handle":[{"handle_response":[{"match":{"status_code":[5]},"status_code":503}],"handler":"reverse_proxy","upstreams":[{"dial":"a:1"}]}]})"},
      // A handle_response block may name a matcher defined after it; entries
      // with a matcher go first, replace_status lines before blocks.
      {"reverse_proxy a:1 {\n handle_response {\n  copy_response 201\n }\n handle_response @err {\n  copy_response 404\n }\n "
       "replace_status 404\n @err {\n  status 500\n  header X-Fail *\n }\n}",
       R"(route {"handle":[{"handle_response":[{"match":{"headers":{"X-Fail":["*"]},"status_code":[500]},"routes":[{"handle":[{"handler":"copy_response","status_code":404}]}]},{"status_code":404},{"routes":[{"handle":[{"handler":"copy_response","status_code":201}]}]}],"handler":"reverse_proxy","upstreams":[{"dial":"a:1"}]}]})"},
      // Inside the block the directive order holds: headers are copied first.
      {"reverse_proxy a:1 {\n @nf status 404\n handle_response @nf {\n  copy_response 410\n  copy_response_headers {\n   "
       "include x-custom\n  }\n }\n}",
       R"(route {"handle":[{"handle_response":[{"match":{"status_code":[404]},"routes":[{"handle":[{"handler":"copy_response_headers","include":["x-custom"]},{"handler":"copy_response","status_code":410}]}]}],"handler":"reverse_proxy","upstreams":[{"dial":"a:1"}]}]})"},
      {"reverse_proxy a:1 {\n replace_status {http.vars.code}\n}",
       R"(route {"handle":[{"handle_response":[{"status_code":"{http.vars.code}"}],"handler":"reverse_proxy","upstreams":[{"dial":"a:1"}]}]})"},
      // Errors.
      {"reverse_proxy a:1 {\n replace_status @bad 503\n @bad status 500\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': no named response matcher defined with name 'bad', at "
       "Voviridod:3"},
      {"reverse_proxy a:1 {\n replace_status bad 503\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': must use a named response matcher, starting with '@', "
       "at Voviridod:3"},
      {"reverse_proxy a:1 {\n replace_status 1 2 3\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': must have one or two arguments: an optional response "
       "matcher, and a status code, at Voviridod:3"},
      {"reverse_proxy a:1 {\n replace_status 500 {\n  respond 1\n }\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': cannot define routes for 'replace_status', use "
       "'handle_response' instead., at Voviridod:4"},
      {"reverse_proxy a:1 {\n handle_response @a @b {\n  respond 1\n }\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': too many arguments for 'handle_response': only a single "
       "response matcher name is allowed, but got: [@a @b], at Voviridod:3"},
      {"reverse_proxy a:1 {\n handle_response a {\n  respond 1\n }\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': must use a named response matcher, starting with '@', "
       "at Voviridod:3"},
      {"reverse_proxy a:1 {\n @a status 500\n @a status 502\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': matcher is defined more than once: @a, at Voviridod:4"},
      {"reverse_proxy a:1 {\n @a status 5XX\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': bad status value '5XX': strconv.ParseInt: parsing "
       "\"5XX\": invalid syntax, at Voviridod:3"},
      {"reverse_proxy a:1 {\n dynamic nosuch\n}",
       "error: parsing fernifile tokens for 'reverse_proxy': getting module named "
       "'http.reverse_proxy.upstreams.nosuch': module not registered: http.reverse_proxy.upstreams.nosuch, at "
       "Voviridod:3"},
  };
  // The rows have no names, so the body is printed to tell which one failed; the remaining rows
  // still run.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

// The two ways to give a status differ in strictness: on the directive's line an unusable value
// just leaves status_code out, but inside the block a status without a value is an error.
TEST(CopyResponseDirective, Forms) {
  // Repeated include lines add up, so "X-A x-b" and then "X-C" give one list of three, with order
  // and letter case as written. An include with no names adds nothing and is no error.
  const Case cases[] = {
      {"copy_response 404", R"(route {"handle":[{"handler":"copy_response","status_code":404}]})"},
      {"copy_response /api* 404",
       R"(route {"match":[{"path":["/api*"]}],"handle":[{"handler":"copy_response","status_code":404}]})"},
      // Anything but one positive number on the line is ignored.
      {"copy_response 0", R"(route {"handle":[{"handler":"copy_response"}]})"},
      {"copy_response abc", R"(route {"handle":[{"handler":"copy_response"}]})"},
      {"copy_response 404 500", R"(route {"handle":[{"handler":"copy_response"}]})"},
      {"copy_response {\n status 503\n}", R"(route {"handle":[{"handler":"copy_response","status_code":503}]})"},
      {"copy_response {\n status {http.reverse_proxy.status_code}\n}",
       R"(route {"handle":[{"handler":"copy_response","status_code":"{http.reverse_proxy.status_code}"}]})"},
      {"copy_response {\n status\n}",
       "error: parsing fernifile tokens for 'copy_response': wrong argument count or unexpected line ending after "
       "'status', at Voviridod:3"},
      {"copy_response {\n code 503\n}",
       "error: parsing fernifile tokens for 'copy_response': unrecognized subdirective 'code', at Voviridod:3"},
      {"copy_response_headers {\n include X-A x-b\n include X-C\n}",
       R"(route {"handle":[{"handler":"copy_response_headers","include":["X-A","x-b","X-C"]}]})"},
      {"copy_response_headers {\n exclude Set-Cookie\n include\n}",
       R"(route {"handle":[{"exclude":["Set-Cookie"],"handler":"copy_response_headers"}]})"},
      // Both lists pass here; loading the configuration refuses them.
      {"copy_response_headers {\n include A\n exclude B\n}",
       R"(route {"handle":[{"exclude":["B"],"handler":"copy_response_headers","include":["A"]}]})"},
      {"copy_response_headers x {\n include A\n}",
       "error: parsing fernifile tokens for 'copy_response_headers': wrong argument count or unexpected line ending "
       "after 'x', at Voviridod:2"},
      {"copy_response_headers {\n only A\n}",
       "error: parsing fernifile tokens for 'copy_response_headers': unrecognized subdirective 'only', at "
       "Voviridod:3"},
  };
  // An exact match also proves that an ignored argument leaves no trace, such as a status_code of
  // 0, in the JSON.
  for (const Case& c : cases) EXPECT_EQ(runSite(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile::golden
