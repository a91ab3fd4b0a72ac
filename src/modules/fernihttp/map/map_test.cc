/*
 * Tests the map handler from both ends. serveMap puts a map in front of a static response whose
 * body names the destinations, so the body shows what each lookup gave. Other tests load faulty
 * configurations and compare the errors, or call the directive parser directly and compare the
 * resulting JSON.
 */
#include "modules/fernihttp/map/map.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::map {
namespace {

using testing::Generation;
using testing::MakeRequest;
using testing::ServeRoutes;
using testing::Tokens;

// The body of a static response "body" served after a map handler of json
// for a GET of target.
std::string serveMap(std::string_view json, std::string_view target, std::string_view body) {
  Generation g;
  RouteList routes = g.Routes(R"([{"handle":[{"handler":"map",)" + std::string(json) +
                              R"(},{"handler":"static_response","body":")" + std::string(body) + R"("}]}])");
  auto s = ServeRoutes(routes, MakeRequest("GET", std::string(target)));
  // Throwing makes an unexpected serving error fail the test instead of comparing a body that
  // means nothing.
  if (s->err) throw std::runtime_error(s->err.message());
  return s->w.body;
}

// Two destinations share one table, so each case shows which mapping won for either of them. The
// nulls stand in opposite columns of the first and last mappings, which lets "/skip" take {b} from
// the first and {a} from the last.
constexpr std::string_view kTwoDests = R"("source":"{http.request.uri.path}",
  "destinations":["{a}","{b}"],
  "mappings":[{"input":"/skip","outputs":[null,"b-skip"]},
              {"input_regexp":"^/user/(\\w+)$","outputs":["u-$1 {http.request.method}",7]},
              {"input":"/exact","outputs":["e {http.request.method}",true]},
              {"input_regexp":"kip","outputs":["re-a",null]}],
  "defaults":["da {http.request.method}","db"])";

// For "/skip", {a} passes over the null in the first mapping, fails the next two and reaches
// "kip", which has no anchors and so matches inside the path: "re-a". {b} stops at the first
// mapping with "b-skip".
TEST(MapHandler, Lookups) {
  struct Case {
    std::string_view target, want;
  } cases[] = {
      // Groups expand; placeholders in a regexp output stay as written.
      {"/user/bob", "u-bob {http.request.method}|7"},
      {"/exact", "e GET|true"},
      // Exact inputs are case-sensitive and whole.
      {"/EXACT", "da GET|db"},
      {"/exact/more", "da GET|db"},
      // A null output skips the mapping for that destination only.
      {"/skip", "re-a|b-skip"},
      {"/nothing", "da GET|db"},
  };
  for (const Case& c : cases) EXPECT_EQ(serveMap(kTwoDests, c.target, "{a}|{b}"), c.want) << c.target;
}

// The brackets around {d} make the empty value visible and show that the placeholder did not stay
// in the body as text.
TEST(MapHandler, NoMatchNoDefaultIsEmpty) {
  EXPECT_EQ(serveMap(R"("source":"{http.request.uri.path}","destinations":["{d}"],
                       "mappings":[{"input":"/x","outputs":["y"]}])",
                     "/z", "[{d}]"),
            "[]");
}

TEST(MapHandler, CyclesEndEmptyInsteadOfOverflowing) {
  // The source and the default both reach the destination itself; a second
  // map feeds the first from the second's destination.
  EXPECT_EQ(serveMap(R"("source":"{d}","destinations":["{d}"],"mappings":[{"input":"x","outputs":["y"]}],
                       "defaults":["loop{d}"])",
                     "/", "[{d}]"),
            "[loop]");
  Generation g;
  RouteList routes = g.Routes(R"([{"handle":[
      {"handler":"map","source":"{e}","destinations":["{d}"],"defaults":["d<{e}>"]},
      {"handler":"map","source":"{d}","destinations":["{e}"],"defaults":["e<{d}>"]},
      {"handler":"static_response","body":"{d}"}]}])");
  auto s = ServeRoutes(routes, MakeRequest("GET", "/"));
  // Looking up {d} reads {e} inside the default "d<{e}>", and {e} finds {d} already running, so it
  // gives "e<>" and the whole becomes "d<e<>>". {e} is also read for the source, and its guard is
  // gone by the second read, so it is worked out anew.
  EXPECT_EQ(s->w.body, "d<e<>>");
}

// Each case breaks one rule of Provision or Validate. The text is searched for within the error,
// as the loading code may add words around it.
TEST(MapHandler, ConfigurationErrors) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {R"("destinations":["{a}{b}"])", "destination 0 must be a placeholder and only a placeholder, but got '{a}{b}'"},
      {R"("destinations":["{a}","{}"])", "destination 1 must be a placeholder and only a placeholder, but got '{}'"},
      {R"("destinations":["{a}"],"mappings":[{"input_regexp":"(","outputs":[1]}])", "compiling regexp for mapping 0"},
      {R"("destinations":["{a}"],"defaults":["1","2"])", "1 destinations != 2 defaults"},
      {R"("destinations":["{a}"],"mappings":[{"input":"x","input_regexp":"x","outputs":[1]}])",
       "mapping 0 has both input and input_regexp fields specified, which is confusing"},
      {R"("destinations":["{a}"],"mappings":[{"input":"x","outputs":[1]},{"input":"x","outputs":[2]}])",
       "mapping 1 has a duplicate input 'x' previously used with mapping 0"},
      {R"("destinations":["{a}"],"mappings":[{"input":"x","outputs":[1,2]}])",
       "mapping 0 has 2 outputs but there are 1 destinations defined"},
  };
  for (const Case& c : cases) {
    Generation g;
    std::string err = g.RoutesError(R"([{"handle":[{"handler":"map",)" + std::string(c.json) + "}]}]");
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
  // An exact input and an expression of the same text do not clash.
  Generation g;
  EXPECT_EQ(g.RoutesError(R"([{"handle":[{"handler":"map","destinations":["{a}"],
      "mappings":[{"input":"x","outputs":[1]},{"input_regexp":"x","outputs":[2]}]}]}])"),
            "");
}

// The block covers what the parser derives: "~" makes an expression, "-" a null, quotes keep 42 a
// string, and the short "/y" and default lines are padded with null and with an empty string.
TEST(MapHandler, Voviridod) {
  Handler h;
  auto d = Tokens("map {path} {a} {b} {\n ~^/u/(.*)$ $1 42\n /x - \"42\"\n /y one\n default da\n}");
  ASSERT_FALSE(h.UnmarshalVoviridod(d));
  EXPECT_EQ(testing::JSONOf(h),
            R"({"source":"{path}","destinations":["{a}","{b}"],"mappings":[{"input_regexp":"^/u/(.*)$","outputs":["$1",42]},)"
            R"({"input":"/x","outputs":[null,"42"]},{"input":"/y","outputs":["one",null]}],"defaults":["da",""]})");

  struct Case {
    std::string_view text, want;
  } errors[] = {
      {"map", "wrong argument count"},
      {"map {path}", "missing destination argument(s)"},
      {"map {path} {http.request.host}", "destination {host} conflicts with a Voviridod placeholder shorthand"},
      {"map {path} {a} {\n x 1 2\n}", "too many outputs"},
      {"map {path} {a} {\n default 1\n default 2\n}", "defaults already defined"},
  };
  for (const Case& c : errors) {
    Handler e;
    auto t = Tokens(c.text);
    lib::Error err = e.UnmarshalVoviridod(t);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace ferni::fernihttp::map
