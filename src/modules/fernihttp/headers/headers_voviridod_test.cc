#include <gtest/gtest.h>

#include <span>

#include "ferniconfig/httpfernifile/golden/golden_util.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "modules/fernihttp/headers/voviridod.h"

namespace ferni::fernihttp::headers {
namespace {

using ferniconfig::httpfernifile::golden::runSite;

struct Case {
  std::string body;  // the directives of a site block
  std::string want;  // the values they give, one line each, or the error
};

// Route lines with their members sorted: the adapter writes handler objects
// with sorted members, the tables in field order.
std::string sorted(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : lib::Split(text, "\n")) {
    // Lines that aren't routes, such as an error, are compared exactly as they stand.
    if (!line.starts_with("route ")) {
      lines.emplace_back(line);
      continue;
    }
    // The JSON starts after the six characters of "route ". A line that doesn't parse replaces the
    // whole text with "!" and the parser's message, so the message appears where the routes would
    // have been.
    lib::Result<lib::json::Value> v = lib::json::Parse(line.substr(6));
    if (!v) return "!" + v.error().message();
    lib::Result<std::string> out = lib::json::Encode(*v, {.sort_keys = true});
    lines.push_back("route " + (out ? *out : out.error().message()));
  }
  return lib::Join(lines, "\n");
}

// EXPECT_EQ rather than ASSERT_EQ lets the rows after a failed one still run, and the body printed
// with a failure tells which row it was. The expected side is sorted too, so a row may list its
// members in whatever order reads best.
void runCases(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(sorted(runSite(c.body)), sorted(c.want)) << c.body;
}

// The start of a route without a matcher; a row appends the rest of the handler object and the
// closing brackets. Rows with a matcher spell out the whole line instead.
const std::string kRoute = R"(route {"handle":[{"handler":"headers",)";

// One field on the directive line, with no block. "x-a" shows that a set name is made canonical
// and that a missing value becomes "", and "-X-* ignored" that a deletion drops the value after
// it. A bare "header" expects no route at all, as it has nothing to set, require or defer.
TEST(HeaderDirective, FieldLines) {
  const Case cases[] = {
      {"header X-A 1", kRoute + R"("response":{"set":{"X-A":["1"]}}}]})"},
      {"header x-a", kRoute + R"("response":{"set":{"X-A":[""]}}}]})"},
      {"header +X-A 1", kRoute + R"("response":{"add":{"X-A":["1"]}}}]})"},
      {"header -Server", kRoute + R"("response":{"delete":["Server"],"deferred":true}}]})"},
      {"header -X-* ignored", kRoute + R"("response":{"delete":["X-*"],"deferred":true}}]})"},
      {"header >X-A 1", kRoute + R"("response":{"set":{"X-A":["1"]},"deferred":true}}]})"},
      {R"-(header X-A "v(\d+)" "n$1")-",
       kRoute + R"-("response":{"replace":{"X-A":[{"search_regexp":"v(\\d+)","replace":"n$1"}]}}}]})-"},
      {R"-(header >X-A "v(\d+)" "n$1")-",
       kRoute + R"-("response":{"replace":{"X-A":[{"search_regexp":"v(\\d+)","replace":"n$1"}]},"deferred":true}}]})-"},
      // A prefix wins over a replacement.
      {"header +X-A 1 2", kRoute + R"("response":{"add":{"X-A":["1"]}}}]})"},
      // On the directive line a colon stays part of the name.
      {"header X-A: 1", kRoute + R"("response":{"set":{"X-A:":["1"]}}}]})"},
      {"header /api* X-A 1", R"(route {"match":[{"path":["/api*"]}],"handle":[{"handler":"headers","response":{"set":{"X-A":["1"]}}}]})"},
      {"@get method GET\nheader @get X-A 1",
       R"(route {"match":[{"method":["GET"]}],"handle":[{"handler":"headers","response":{"set":{"X-A":["1"]}}}]})"},
      {"header ?X-A 1",
       kRoute + R"("response":{"set":{"X-A":["1"]},"require":{"headers":{"X-A":null}}}}]})"},
      {"header X-A 1 2 3",
       "error: parsing fernifile tokens for 'header': wrong argument count or unexpected line ending after '3', at "
       "Voviridod:2"},
      {"header", ""},
  };
  runCases(cases);
}

TEST(HeaderDirective, Blocks) {
  const Case cases[] = {
      {"header {\n  X-A: 1\n  +X-B 2\n  -X-C\n}",
       kRoute + R"("response":{"add":{"X-B":["2"]},"set":{"X-A":["1"]},"delete":["X-C"],"deferred":true}}]})"},
      {"header {\n  X-A 1\n  X-A 2\n}", kRoute + R"("response":{"set":{"X-A":["2"]}}}]})"},
      {"header {\n  defer\n}", kRoute + R"("response":{"deferred":true}}]})"},
      {"header {\n  X-A 1\n  defer\n}", kRoute + R"("response":{"set":{"X-A":["1"]},"deferred":true}}]})"},
      // Each default gets a route of its own, after the main one.
      {"header {\n  ?X-A 1\n  X-M m\n  ?X-B 2\n}",
       kRoute + R"("response":{"set":{"X-M":["m"]}}}]})" "\n" + kRoute +
           R"("response":{"set":{"X-A":["1"]},"require":{"headers":{"X-A":null}}}}]})" "\n" + kRoute +
           R"("response":{"set":{"X-B":["2"]},"require":{"headers":{"X-B":null}}}}]})"},
      {"header {\n  ?Cache-Control max-age=60\n  match {\n    status 2xx\n    header !Cache-Control\n    header "
       "X-Kind page\n  }\n}",
       kRoute + R"("response":{"require":{"status_code":[2],"headers":{"Cache-Control":null,"X-Kind":["page"]}}}}]})"
                "\n" +
           kRoute +
           R"("response":{"set":{"Cache-Control":["max-age=60"]},"require":{"status_code":[2],"headers":{"Cache-Control":null,"X-Kind":["page"]}}}}]})"},
      {"header {\n  X-A 1\n  match status 404\n  match status 500\n}",
       kRoute + R"("response":{"set":{"X-A":["1"]},"require":{"status_code":[500]}}}]})"},
      {"header {\n  ?Cache-Control max-age=60\n  match {\n    header Cache-Control no-store\n  }\n}",
       "error: parsing fernifile tokens for 'header': cannot match on response header Cache-Control and also set a "
       "default for it, at Voviridod:7"},
      {"header X-A 1 {\n  X-B 2\n}",
       "error: parsing fernifile tokens for 'header': cannot specify headers in both arguments and block, at "
       "Voviridod:3"},
      {"header X-A 1 {\n  defer\n}", kRoute + R"("response":{"set":{"X-A":["1"]},"deferred":true}}]})"},
      {"header {\n  X-A 1 2 3\n}",
       "error: parsing fernifile tokens for 'header': wrong argument count or unexpected line ending after '3', at "
       "Voviridod:3"},
      {"header {\n  match {\n    bogus\n  }\n}",
       "error: parsing fernifile tokens for 'header': unrecognized response matcher bogus, at Voviridod:4"},
  };
  runCases(cases);
}

// Request fields have no response to wait for, so ">" gives a plain set without "deferred", a
// deletion isn't deferred either, and "?" is refused. A trailing colon is dropped here, which the
// argument line of header doesn't do.
TEST(RequestHeaderDirective, Lines) {
  const std::string route = R"(route {"handle":[{"handler":"headers",)";
  const Case cases[] = {
      {"request_header Host example.com", route + R"("request":{"set":{"Host":["example.com"]}}}]})"},
      {"request_header X-A: 1", route + R"("request":{"set":{"X-A":["1"]}}}]})"},
      {"request_header -X-A", route + R"("request":{"delete":["X-A"]}}]})"},
      {"request_header >X-A 1", route + R"("request":{"set":{"X-A":["1"]}}}]})"},
      {"request_header X-A a b", route + R"("request":{"replace":{"X-A":[{"search_regexp":"a","replace":"b"}]}}}]})"},
      {"request_header /api* +X-A 1",
       R"(route {"match":[{"path":["/api*"]}],"handle":[{"handler":"headers","request":{"add":{"X-A":["1"]}}}]})"},
      {"request_header ?X-A 1",
       "error: parsing fernifile tokens for 'request_header': ?X-A: the default header modifier ('?') can only be "
       "used on response headers; for conditional manipulation of request headers, use matchers, at Voviridod:2"},
      {"request_header",
       "error: parsing fernifile tokens for 'request_header': wrong argument count or unexpected line ending after "
       "'request_header', at Voviridod:2"},
      {"request_header X-A 1 2 3",
       "error: parsing fernifile tokens for 'request_header': wrong argument count or unexpected line ending after "
       "'3', at Voviridod:2"},
      {"request_header X-A 1 {\n  X-B 2\n}",
       "error: parsing fernifile tokens for 'request_header': request_header takes no block, at Voviridod:2"},
  };
  runCases(cases);
}

// applyHeaderOp as the reverse proxy and push use it: no response set.
TEST(ApplyHeaderOp, WithoutResponseSet) {
  // The calls add to this one set, so the JSON below checks the three results together.
  HeaderOps ops;
  EXPECT_FALSE(applyHeaderOp(ops, nullptr, "x-a", "1", std::nullopt));
  EXPECT_FALSE(applyHeaderOp(ops, nullptr, "-x-b", "ignored", std::string("ignored")));
  EXPECT_FALSE(applyHeaderOp(ops, nullptr, ">x-c", "a", std::string("b")));
  // Only the set name is made canonical: "x-a" becomes "X-A", while the deletion and the
  // replacement keep "x-b" and "x-c" as written. The arguments after "-x-b" leave no trace.
  EXPECT_EQ(ferniconfig::httpfernifile::golden::jsonOf(ops),
            R"({"set":{"X-A":["1"]},"delete":["x-b"],"replace":{"x-c":[{"search_regexp":"a","replace":"b"}]}})");
  // The message opens with the field and its prefix; request_header wraps this same text in its
  // own name and position.
  EXPECT_EQ(applyHeaderOp(ops, nullptr, "?X", "1", std::nullopt).message(),
            "?X: the default header modifier ('?') can only be used on response headers; for conditional "
            "manipulation of request headers, use matchers");
}

}  // namespace
}  // namespace ferni::fernihttp::headers
