/*
 * Runs config text, or hand-built blocks and counters, through Helper and checks what comes out:
 * matcher tokens, routes, route groups and block state, along with directive registration and the
 * default order. Most cases go through helperFor, which leaves the cursor before the directive
 * name, so a test calls Next() before using a method that reads arguments. Registered names stay
 * in the table for the whole process, so the tests that register one each use a name of their own.
 */
#include "ferniconfig/httpfernifile/directives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/lexer.h"
#include "ferniconfig/voviridod/parser.h"

namespace ferni::ferniconfig::httpfernifile {

using fernihttp::RawMatcherSet;
namespace {

// The file name given to the lexer is why expected messages say "Testfile:1". Text that does not
// tokenize throws, so a bad test input is not mistaken for a directive's result. The helper keeps
// the two pointers, so warnings and defs must outlive it.
Helper helperFor(std::string_view text, std::vector<Warning>* warnings = nullptr,
                 const MatcherDefinitions* defs = nullptr) {
  Result<std::vector<voviridod::Token>> t = voviridod::Tokenize(text, "Testfile");
  if (!t) throw std::runtime_error(t.error().message());
  return Helper(voviridod::Dispenser(std::move(*t)), warnings, defs);
}

// Consumes the tokens after the cursor, joined by single spaces. Line breaks and quotes are gone
// by then and braces are tokens of their own, so "dir @api {\n x\n}" without its matcher reads
// "dir { x }".
std::string texts(Helper& h) {
  std::string out;
  while (h.Next()) out += (out.empty() ? "" : " ") + h.Val();
  return out;
}

TEST(ExtractMatcherSet, TakesOnlyMatcherTokensAndRewinds) {
  const MatcherDefinitions defs{{"@api", {{"host", lib::json::RawJSON(R"(["api.example"])")}}}};
  struct Case {
    std::string_view text;
    std::string_view want_set;  // JSON of the set, "none", or the error
    std::string_view want_tokens;
  };
  // "*" and no matcher at all both give no set, but only "*" is deleted from the tokens: "dir *
  // arg" becomes "dir arg". A path counts only as the first argument, so "/not-the-first" stays.
  const Case cases[] = {
      {"dir", "none", "dir"},
      {"dir *", "none", "dir"},
      {"dir * arg", "none", "dir arg"},
      {"dir /a/b c", R"({"path":["/a/b"]})", "dir c"},
      {"dir \"/quoted path\"", R"({"path":["/quoted path"]})", "dir"},
      {"dir @api {\n x\n}", R"({"host":["api.example"]})", "dir { x }"},
      {"dir arg /not-the-first", "none", "dir arg /not-the-first"},
      {"dir @gone", "unrecognized matcher name: @gone, at Testfile:1", ""},
  };
  for (const Case& c : cases) {
    Helper h = helperFor(c.text, nullptr, &defs);
    // ExtractMatcherSet starts from the directive name, not from before it.
    ASSERT_TRUE(h.Next());
    Result<std::optional<RawMatcherSet>> set = h.ExtractMatcherSet();
    // Folds the three outcomes into one string: the error's message, "none" for a missing set, or
    // the set's JSON.
    std::string got = !set ? set.error().message() : !*set ? "none" : *lib::json::Marshal(**set);
    EXPECT_EQ(got, c.want_set) << c.text;
    // After an error the tokens are not compared, which is why the "@gone" case has an empty
    // want_tokens.
    if (set) {
      EXPECT_EQ(texts(h), c.want_tokens) << c.text;
    }
  }
}

// With a null definitions pointer, a name must fail with the same message as a name missing from a
// map.
TEST(ExtractMatcherSet, NoDefinitionsMeansEveryNameIsUnknown) {
  Helper h = helperFor("dir @any");
  ASSERT_TRUE(h.Next());
  Result<std::optional<RawMatcherSet>> set = h.ExtractMatcherSet();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "unrecognized matcher name: @any, at Testfile:1");
}

// A handler module that was never registered.
class Unregistered final : public Module, public fernihttp::MiddlewareHandler {
 public:
  ModuleInfo FerniModule() const override { return MakeModuleInfo<Unregistered>("http.handlers.not_registered_here"); }
  lib::async::Task<Error> ServeHTTP(lib::http::ResponseWriter&, lib::http::Request&, fernihttp::Handler&) override {
    co_return Error{};
  }
};
FERNI_JSON_FIELDS(Unregistered);

TEST(NewRoute, UnregisteredHandlerWarnsAndGivesNoRoute) {
  std::vector<Warning> warnings;
  Helper h = helperFor("dir", &warnings);
  // The warning takes its file and line from the token under the cursor, so the helper must stand
  // on "dir" first.
  ASSERT_TRUE(h.Next());
  EXPECT_TRUE(h.NewRoute(std::nullopt, Unregistered()).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].String(), "Testfile:1: module not registered: http.handlers.not_registered_here");
}

TEST(RegisterHandlerDirective, DuplicateNameStopsTheProcess) {
  // Other tests of the binary may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parser is only stored here; this test never runs it.
  auto parse = [](Helper&) -> Result<std::shared_ptr<fernihttp::MiddlewareHandler>> {
    return std::shared_ptr<fernihttp::MiddlewareHandler>(std::make_shared<Unregistered>());
  };
  RegisterHandlerDirective("test_only_directive", parse);
  ASSERT_NE(GetDirective("test_only_directive"), nullptr);
  EXPECT_EQ(GetDirective("no_such_directive"), nullptr);
  // The statement runs in a child process. In the threadsafe style the child runs the test again
  // from its start, so the first registration is repeated there and the second one dies; the table
  // of this process stays as it was.
  EXPECT_DEATH(RegisterHandlerDirective("test_only_directive", parse),
               "directive test_only_directive already registered");
}

TEST(RegisterHandlerDirective, WrapperNeedsADirectiveName) {
  RegisterHandlerDirective("test_only_empty", [](Helper&) -> Result<std::shared_ptr<fernihttp::MiddlewareHandler>> {
    return lib::Error("not reached");
  });
  // Without tokens the wrapper cannot step onto a directive name, so it fails before calling the
  // parser. "not reached" as the message would mean that this check was skipped.
  Helper h(voviridod::Dispenser{}, nullptr);
  Result<std::vector<ConfigValue>> values = (*GetDirective("test_only_empty"))(h);
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), ::testing::HasSubstr("wrong argument count"));
}

TEST(MatcherToken, ReadsTheFirstArgumentAndStaysOnIt) {
  const MatcherDefinitions defs{{"@api", {{"method", lib::json::RawJSON(R"(["GET"])")}}}};
  Helper h = helperFor("dir @api x", nullptr, &defs);
  ASSERT_TRUE(h.Next());
  Result<Helper::MatcherTokenResult> m = h.MatcherToken();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->found);
  // Unlike ExtractMatcherSet, MatcherToken neither deletes the token nor rewinds.
  EXPECT_EQ(h.Val(), "@api");
  EXPECT_EQ(*lib::json::Marshal(*m->set), R"({"method":["GET"]})");

  Helper plain = helperFor("dir x");
  ASSERT_TRUE(plain.Next());
  m = plain.MatcherToken();
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->found);
  // An ordinary argument is stepped onto as well, although it is no matcher.
  EXPECT_EQ(plain.Val(), "x");
  m = plain.MatcherToken();  // no further argument
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->found);
  EXPECT_FALSE(m->set);
}

TEST(GroupRoutes, GroupsTwoRoutesOrMore) {
  Counter counter;
  Helper h(voviridod::Dispenser{}, nullptr, nullptr, nullptr, nullptr, nullptr, &counter);
  // Only route values count towards the two: one route beside a "bind" stays ungrouped and uses up
  // no name, as the "group0" below shows.
  std::vector<ConfigValue> one = {ConfigValue{"route", fernihttp::Route{}}, ConfigValue{"bind", std::string("x")}};
  h.GroupRoutes(one);
  EXPECT_EQ(std::any_cast<fernihttp::Route>(one[0].Value).group, "");

  std::vector<ConfigValue> two = {ConfigValue{"route", fernihttp::Route{}}, ConfigValue{"x", std::string("other")},
                                  ConfigValue{"route", fernihttp::Route{}}};
  h.GroupRoutes(two);
  EXPECT_EQ(std::any_cast<fernihttp::Route>(two[0].Value).group, "group0");
  EXPECT_EQ(std::any_cast<fernihttp::Route>(two[2].Value).group, "group0");
  EXPECT_EQ(std::any_cast<std::string>(two[1].Value), "other");
  // Both routes shared one name, so the counter advanced once.
  EXPECT_EQ(counter.nextGroup(), "group1");
}

TEST(Helper, SeesItsParentBlock) {
  voviridod::ServerBlock block;
  block.segments.resize(2);
  for (const char* file : {"b.conf", "Voviridod", "b.conf"}) {
    voviridod::Token t;
    t.file = file;
    block.segments[0].tokens.push_back(t);
  }
  voviridod::Token imported;
  imported.file = "/etc/a.conf";
  block.segments[1].tokens.push_back(imported);
  Helper h(voviridod::Dispenser{}, nullptr, nullptr, nullptr, nullptr, &block);
  // Four tokens in two segments give three files. The order is by bytes: "/" sorts before "V", and
  // "V" before "b".
  EXPECT_EQ(h.Voviridods(), (std::vector<std::string>{"/etc/a.conf", "Voviridod", "b.conf"}));
  EXPECT_FALSE(h.IsNamedRoute());
  // The helper points at the block rather than copying it, so a later change shows.
  block.is_named_route = true;
  EXPECT_TRUE(h.IsNamedRoute());
  EXPECT_TRUE(Helper().Voviridods().empty());
}

TEST(Helper, BlockStateIsSharedByCopiesUntilReplaced) {
  Helper h;
  h.BlockState()["root"] = std::string("/srv");
  Helper copy = h.WithDispenser(voviridod::Dispenser{});
  copy.BlockState()["fs"] = std::string("x");
  EXPECT_TRUE(h.BlockState().contains("fs"));
  // The map is passed by value: the copy starts with "root" and "fs", and its later writes no
  // longer reach h.
  copy.SetBlockState(h.BlockState());
  copy.BlockState()["only"] = 1;
  EXPECT_FALSE(h.BlockState().contains("only"));
  StateMap outer;
  copy.ShareBlockState(&outer);
  // After ShareBlockState, writes go straight into outer.
  copy.BlockState()["root"] = std::string("/x");
  EXPECT_EQ(std::any_cast<std::string>(outer["root"]), "/x");
}

TEST(DirectiveOrder, DefaultAndFromOptions) {
  std::span<const std::string_view> order = BuiltinDirectiveOrder();
  ASSERT_EQ(order.size(), 40u);
  // A set as large as the list proves that no name occurs twice.
  EXPECT_EQ(std::set<std::string_view>(order.begin(), order.end()).size(), 40u);
  EXPECT_EQ(order[0], "tracing");
  EXPECT_EQ(order[27], "invoke");
  EXPECT_EQ(order[28], "handle");
  EXPECT_EQ(order[29], "handle_path");
  EXPECT_EQ(order[34], "respond");
  EXPECT_EQ(order[39], "acme_server");

  EXPECT_EQ(directiveOrderFor(nullptr).size(), 40u);
  Options options{{"order", std::vector<std::string>{"respond", "vars"}}};
  EXPECT_EQ(directiveOrderFor(&options), (std::vector<std::string>{"respond", "vars"}));
  // An "order" value of another type than a list of strings is ignored in favour of the default.
  Options other{{"order", std::string("respond")}};
  EXPECT_EQ(directiveOrderFor(&other).size(), 40u);

  EXPECT_EQ(normalizeDirectiveName("handle_path"), "handle");
  EXPECT_EQ(normalizeDirectiveName("handle"), "handle");
  EXPECT_EQ(normalizeDirectiveName("respond"), "respond");
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
