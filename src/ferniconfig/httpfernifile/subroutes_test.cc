/*
 * Table-driven tests of four steps: building a subroute from route values, adding a subroute to a
 * server's route list, joining neighbouring routes and reading a matcher token. Small helpers make
 * one-handler routes whose handler name shows in the output where each input ended up. Results are
 * compared as JSON text, so route order, grouping and omitted fields are checked in one
 * comparison. Tables that mix successes and failures put the error message in the same expected
 * string.
 */
#include "ferniconfig/httpfernifile/subroutes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

using fernihttp::RawMatcherSet;
using fernihttp::Route;
using lib::json::RawJSON;

// A route of one handler named n, matched by path when one is given.
Route route(const std::string& n, const std::string& path = "") {
  // Name and path are pasted into the JSON unescaped, so callers must pass text that needs no
  // escaping. Without a path, match stays empty and the encoded route has no "match" key.
  Route r;
  if (!path.empty()) r.match.push_back(RawMatcherSet{{"path", RawJSON("[\"" + path + "\"]")}});
  r.handle.push_back(RawJSON(R"({"handler":")" + n + R"("})"));
  return r;
}

// dir is what sorting and grouping go by; n only labels the handler, so two values of one
// directive can be told apart in the result.
ConfigValue routeValue(const std::string& dir, const std::string& n, const std::string& path = "") {
  return ConfigValue{"route", route(n, path), dir};
}

// An encoding failure yields its message instead of JSON, so the failed comparison shows the
// cause.
template <class T>
std::string json(const T& v) {
  Result<std::string> out = lib::json::Marshal(v);
  return out ? *out : out.error().message();
}

// Covers sorting, group names, joining of neighbours and the refusal of a directive outside the
// order. The group names show the sequence in which groups are taken: handle, then rewrite, then
// root. With two handle routes they get group0 and rewrite takes group1; with two root routes
// rewrite has group0 and root gets group1.
TEST(BuildSubroute, SortsGroupsAndJoins) {
  // Copied into a vector because buildSubroute takes the order as a pointer to a vector of
  // strings.
  const std::vector<std::string> order = {BuiltinDirectiveOrder().begin(), BuiltinDirectiveOrder().end()};
  struct Case {
    std::vector<ConfigValue> values;
    bool ordered;
    std::string want;  // the subroute's JSON, or the error
    // The name the counter gives after the call, which tells how many were used up: "group2" means
    // group0 and group1 are gone, even if no route carries one of them. The bind case expects
    // "group0", so a refused directive must fail before a name is taken.
    std::string next_group;
  };
  // One directive value holding two routes. Only the first has a path, so php1 keeps php2 from
  // joining the handlers v and r2 that sort ahead of it.
  Subroute php;
  php.routes = {route("php1", "/x"), route("php2")};
  const Case cases[] = {
      // Two handle routes share a group; rewrite always takes one.
      {{routeValue("handle", "h1", "/a"), routeValue("respond", "r"), routeValue("handle", "h2", "/b")},
       true,
       R"({"routes":[{"group":"group0","match":[{"path":["/a"]}],"handle":[{"handler":"h1"}]},)"
       R"({"group":"group0","match":[{"path":["/b"]}],"handle":[{"handler":"h2"}]},{"handle":[{"handler":"r"}]}]})",
       "group2"},
      // A single handle route has no group; rewrite still took group0.
      {{routeValue("handle", "h1", "/a")}, true, R"({"routes":[{"match":[{"path":["/a"]}],"handle":[{"handler":"h1"}]}]})",
       "group1"},
      {{routeValue("rewrite", "w")}, true, R"({"routes":[{"group":"group0","handle":[{"handler":"w"}]}]})", "group1"},
      {{routeValue("root", "r1", "/a"), routeValue("root", "r2")}, true,
       R"({"routes":[{"group":"group1","match":[{"path":["/a"]}],"handle":[{"handler":"r1"}]},)"
       R"({"group":"group1","handle":[{"handler":"r2"}]}]})",
       "group2"},
      // Neighbours with the same matchers become one route; the subroute
      // value's routes come in at its place.
      {{routeValue("respond", "r2"), ConfigValue{"route", php, "php_fastcgi"}, routeValue("vars", "v")}, true,
       R"({"routes":[{"handle":[{"handler":"v"},{"handler":"r2"}]},{"match":[{"path":["/x"]}],"handle":[{"handler":"php1"}]},)"
       R"({"handle":[{"handler":"php2"}]}]})",
       "group1"},
      {{routeValue("respond", "a"), routeValue("bind", "b")}, true,
       "directive 'bind' is not an ordered HTTP handler, so it cannot be used here - try placing within a route "
       "block or using the order global option",
       "group0"},
      // Without an order (the route directive) the written order stays and
      // any directive may be used.
      {{routeValue("respond", "a", "/a"), routeValue("vars", "v"), routeValue("my_own", "m")}, false,
       R"({"routes":[{"match":[{"path":["/a"]}],"handle":[{"handler":"a"}]},{"handle":[{"handler":"v"},{"handler":"m"}]}]})",
       "group1"},
      // Values of other types are skipped.
      {{routeValue("respond", "a"), ConfigValue{"route", std::string("junk"), "respond"}}, true,
       R"({"routes":[{"handle":[{"handler":"a"}]}]})", "group1"},
  };
  for (const Case& c : cases) {
    // A new counter for each case, so that expected names start from group0 whatever ran before.
    Counter counter;
    // buildSubroute sorts its argument in place and the cases are const, so it works on a copy.
    std::vector<ConfigValue> values = c.values;
    Result<Subroute> got = buildSubroute(values, counter, c.ordered ? &order : nullptr);
    EXPECT_EQ(got ? json(*got) : got.error().message(), c.want);
    EXPECT_EQ(counter.nextGroup(), c.next_group) << c.want;
  }
}

// A subroute value contributes its routes to the surrounding list, where its error routes would
// have no place; the build has to fail rather than drop them. No order is passed, so the error
// cannot come from the directive check.
TEST(BuildSubroute, RefusesASubrouteValueWithErrorRoutes) {
  Subroute with_errors;
  with_errors.routes.push_back(route("a"));
  with_errors.errors.emplace().routes.push_back(route("e"));
  std::vector<ConfigValue> values = {ConfigValue{"route", with_errors, "respond"}};
  Counter counter;
  Result<Subroute> got = buildSubroute(values, counter, nullptr);
  // ASSERT rather than EXPECT: the next statement reads the error, which exists only when the
  // build failed.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "found subroute with more than just routes; perhaps it should have been wrapped in a route?");
}

// The cases change one condition at a time: number of blocks, address matchers, a host matcher
// inside, no routes. In the wrapped results the inner routes list "handle" before "match", while
// the outer route has "match" first: the subroute is embedded as a handler object whose keys come
// out in alphabetical order.
TEST(AppendSubrouteToRouteList, InlineOrWrapped) {
  const fernihttp::RawMatcherSets hosts = {RawMatcherSet{{"host", RawJSON(R"(["a.example"])")}}};
  Subroute plain;
  plain.routes = {route("a", "/a"), route("b")};
  // Used with one block and no address matchers, so the inner host matcher is the only reason left
  // for wrapping.
  Subroute host_inside;
  host_inside.routes = {route("b")};
  host_inside.routes[0].match.push_back(RawMatcherSet{{"host", RawJSON(R"(["x.example"])")}});
  // No routes, but not empty: the error routes alone must still produce a wrapping route.
  Subroute errors_only;
  errors_only.errors.emplace().routes.push_back(route("e"));
  struct Case {
    Subroute subroute;
    fernihttp::RawMatcherSets matchers;
    size_t blocks;
    std::string want;
  };
  const Case cases[] = {
      // The only site of its listeners, without address matchers: inline.
      {plain, {}, 1, R"([{"handle":[{"handler":"pre"}]},{"match":[{"path":["/a"]}],"handle":[{"handler":"a"}]},{"handle":[{"handler":"b"}]}])"},
      // A host matcher inside must not leak to later sites: wrapped.
      {host_inside, {}, 1,
       R"([{"handle":[{"handler":"pre"}]},{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"b"}],"match":[{"host":["x.example"]}]}]}],"terminal":true}])"},
      {plain, {}, 2,
       R"([{"handle":[{"handler":"pre"}]},{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"a"}],"match":[{"path":["/a"]}]},{"handle":[{"handler":"b"}]}]}],"terminal":true}])"},
      {plain, hosts, 1,
       R"([{"handle":[{"handler":"pre"}]},{"match":[{"host":["a.example"]}],"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"a"}],"match":[{"path":["/a"]}]},{"handle":[{"handler":"b"}]}]}],"terminal":true}])"},
      // Nothing to add; address matchers alone still end the chain there.
      {Subroute{}, {}, 2, R"([{"handle":[{"handler":"pre"}]}])"},
      {Subroute{}, hosts, 2, R"([{"handle":[{"handler":"pre"}]},{"match":[{"host":["a.example"]}],"terminal":true}])"},
      {errors_only, {}, 2,
       R"([{"handle":[{"handler":"pre"}]},{"handle":[{"errors":{"routes":[{"handle":[{"handler":"e"}]}]},"handler":"subroute"}],"terminal":true}])"},
  };
  for (const Case& c : cases) {
    // The list starts with a route, to show that earlier entries stay in front and are not joined
    // with the new ones, even where neither has a matcher.
    fernihttp::RouteList routes = {route("pre")};
    std::vector<Warning> warnings;
    appendSubrouteToRouteList(routes, c.subroute, c.matchers, c.blocks, &warnings);
    EXPECT_EQ(json(routes), c.want);
    // Warnings would mean that a subroute could not be encoded as a handler.
    EXPECT_TRUE(warnings.empty());
  }
}

// Eight routes go in and six come out: a joins b, and d joins e. c has the same matcher as a and b
// but stays separate because the grouped route stands between them; t differs from c only by its
// terminal flag.
TEST(ConsolidateRoutes, JoinsOnlyEqualNeighbours) {
  Route grouped = route("g", "/a");
  grouped.group = "group0";
  Route terminal = route("t", "/a");
  terminal.terminal = true;
  fernihttp::RouteList routes = {route("a", "/a"), route("b", "/a"), grouped, route("c", "/a"), terminal,
                                 route("d"), route("e"), route("f", "/a")};
  consolidateRoutes(routes);
  EXPECT_EQ(json(routes),
            R"([{"match":[{"path":["/a"]}],"handle":[{"handler":"a"},{"handler":"b"}]},)"
            R"({"group":"group0","match":[{"path":["/a"]}],"handle":[{"handler":"g"}]},)"
            R"({"match":[{"path":["/a"]}],"handle":[{"handler":"c"}]},)"
            R"({"match":[{"path":["/a"]}],"handle":[{"handler":"t"}],"terminal":true},)"
            R"({"handle":[{"handler":"d"},{"handler":"e"}]},{"match":[{"path":["/a"]}],"handle":[{"handler":"f"}]}])");
}

TEST(MatcherSetFromMatcherToken, ClassifiesTheToken) {
  // The key includes the "@", just as the token is written in the configuration.
  const MatcherDefinitions defs = {{"@api", RawMatcherSet{{"method", RawJSON(R"(["GET"])")}}}};
  struct Case {
    std::string text;
    std::string want;  // "none", "matches all", the set's JSON, or the error
  };
  const Case cases[] = {
      {"*", "matches all"},
      {"/api/*", R"({"path":["/api/*"]})"},
      {"/a\"b", R"({"path":["/a\"b"]})"},
      {"@api", R"({"method":["GET"]})"},
      {"@nope", "unrecognized matcher name: @nope"},
      {"example", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    voviridod::Token token;
    token.text = c.text;
    Result<MatcherTokenSet> got = matcherSetFromMatcherToken(token, &defs, nullptr);
    // The set is tested before the flag because both are present for paths and named matchers; a
    // flag without a set is the "*" case.
    std::string text = !got                  ? got.error().message()
                       : got->set            ? json(*got->set)
                       : got->is_matcher     ? "matches all"
                                             : "none";
    EXPECT_EQ(text, c.want) << c.text;
    // The text above does not show the flag when a set is present, so it is checked separately.
    if (got && got->set) {
      EXPECT_TRUE(got->is_matcher);
    }
  }
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
