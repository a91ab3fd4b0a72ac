#include "ferniconfig/httpfernifile/directives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/lexer.h"

namespace ferni::ferniconfig::httpfernifile {

using fernihttp::RawMatcherSet;
namespace {

Helper helperFor(std::string_view text, std::vector<Warning>* warnings = nullptr,
                 const MatcherDefinitions* defs = nullptr) {
  Result<std::vector<voviridod::Token>> t = voviridod::Tokenize(text, "Testfile");
  if (!t) throw std::runtime_error(t.error().message());
  return Helper(voviridod::Dispenser(std::move(*t)), warnings, defs);
}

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
    ASSERT_TRUE(h.Next());
    Result<std::optional<RawMatcherSet>> set = h.ExtractMatcherSet();
    std::string got = !set ? set.error().message() : !*set ? "none" : *lib::json::Marshal(**set);
    EXPECT_EQ(got, c.want_set) << c.text;
    if (set) {
      EXPECT_EQ(texts(h), c.want_tokens) << c.text;
    }
  }
}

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
  ASSERT_TRUE(h.Next());
  EXPECT_TRUE(h.NewRoute(std::nullopt, Unregistered()).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].String(), "Testfile:1: module not registered: http.handlers.not_registered_here");
}

TEST(RegisterHandlerDirective, DuplicateNameStopsTheProcess) {
  // Other tests of the binary may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](Helper&) -> Result<std::shared_ptr<fernihttp::MiddlewareHandler>> {
    return std::shared_ptr<fernihttp::MiddlewareHandler>(std::make_shared<Unregistered>());
  };
  RegisterHandlerDirective("test_only_directive", parse);
  ASSERT_NE(GetDirective("test_only_directive"), nullptr);
  EXPECT_EQ(GetDirective("no_such_directive"), nullptr);
  EXPECT_DEATH(RegisterHandlerDirective("test_only_directive", parse),
               "directive test_only_directive already registered");
}

TEST(RegisterHandlerDirective, WrapperNeedsADirectiveName) {
  RegisterHandlerDirective("test_only_empty", [](Helper&) -> Result<std::shared_ptr<fernihttp::MiddlewareHandler>> {
    return lib::Error("not reached");
  });
  Helper h(voviridod::Dispenser{}, nullptr);
  Result<std::vector<ConfigValue>> values = (*GetDirective("test_only_empty"))(h);
  ASSERT_FALSE(values.ok());
  EXPECT_THAT(values.error().message(), ::testing::HasSubstr("wrong argument count"));
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
