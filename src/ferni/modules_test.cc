/*
 * Exercises the module registry and its text helpers with small throwaway modules that exist only
 * here. The fixture fills the process-wide registry once, and the lookup, scope and duplicate
 * tests then read those entries, so they depend on that setup having run. Bad registrations are
 * tried in death tests, whose child processes leave the parent's registry as it was. The tag and
 * inline-name tests are pure input and output checks that need no registered module.
 */
#include "ferni/modules.h"

#include <gtest/gtest.h>

#include "lib/base/format.h"

namespace ferni {
namespace {

// Modules registered only by this test, under an ID given at construction.
class Named final : public Module {
 public:
  // The default argument is required: the New function that MakeModuleInfo builds calls the
  // constructor without arguments. Such an instance has an empty id_, so it reports an empty ID
  // whatever ID its entry was registered under.
  explicit Named(std::string id = "") : id_(std::move(id)) {}
  ModuleInfo FerniModule() const override {
    ModuleInfo info = MakeModuleInfo<Named>(id_);
    return info;
  }
  std::string id_;
};
FERNI_JSON_FIELDS(Named);

class NoConstructor final : public Module {
 public:
  ModuleInfo FerniModule() const override {
    ModuleInfo info = MakeModuleInfo<NoConstructor>("modtest.noctor");
    // MakeModuleInfo sets New, so it is cleared afterwards. The ID stays valid, which leaves the
    // constructor as the only thing to object to.
    info.New = nullptr;
    return info;
  }
};
FERNI_JSON_FIELDS(NoConstructor);

class NullConstructor final : public Module {
 public:
  ModuleInfo FerniModule() const override {
    ModuleInfo info = MakeModuleInfo<NullConstructor>("modtest.nullctor");
    // Here New is set and callable but yields a null pointer, so the problem shows only when the
    // function is actually called.
    info.New = [] { return std::shared_ptr<Module>(); };
    return info;
  }
};
FERNI_JSON_FIELDS(NullConstructor);

class Registered : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    // Both suites that use this fixture run this setup. Without the flag the second run would
    // register the same IDs again, and a duplicate stops the process.
    if (std::exchange(done, true)) return;
    // The IDs are near misses for scope matching: "b.deep" lies one level too deep under
    // "modtest.handlers", and "handlersx" shares its leading text but not the whole label.
    for (const char* id : {"modtest", "modtest.handlers.a", "modtest.handlers.b", "modtest.handlers.b.deep",
                           "modtest.handlersx.c", "modtest.api.modtest"})
      RegisterModule(Named(id));
  }
};

TEST_F(Registered, LookUpByExactID) {
  Result<ModuleInfo> info = GetModule("modtest.handlers.a");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID.str(), "modtest.handlers.a");
  EXPECT_EQ(info->String(), "modtest.handlers.a");

  // Differs from a registered ID only in the case of the last letter, so lookup must not fold
  // case.
  Result<ModuleInfo> missing = GetModule("modtest.handlers.A");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "module not registered: modtest.handlers.A");
}

TEST_F(Registered, DirectChildrenOfAScope) {
  // Keeps the order GetModules returns, so the comparison below also checks the sorting.
  auto ids = [](std::string_view scope) {
    std::vector<std::string> out;
    for (const ModuleInfo& m : GetModules(scope)) out.push_back(m.ID.str());
    return out;
  };
  EXPECT_EQ(ids("modtest.handlers"), (std::vector<std::string>{"modtest.handlers.a", "modtest.handlers.b"}));
  EXPECT_TRUE(ids("modtest.hand").empty());  // labels compare whole
  // The registry is shared by the whole process and may hold other apps, so the test looks for one
  // ID and checks the shape of the rest instead of comparing the full list.
  std::vector<std::string> top = ids("");
  EXPECT_NE(std::find(top.begin(), top.end(), "modtest"), top.end());
  for (const std::string& id : top) EXPECT_EQ(id.find('.'), std::string::npos) << id;
  std::vector<std::string> all = Modules();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(Registered, ModuleNamesFromInstances) {
  // This ID is not registered by the test: the name comes from the instance's own FerniModule().
  Named vars("http.handlers.vars");
  EXPECT_EQ(GetModuleID(&vars), "http.handlers.vars");
  EXPECT_EQ(GetModuleName(&vars), "vars");
  EXPECT_EQ(GetModuleID(nullptr), "");
  EXPECT_EQ(ModuleID("http").Namespace(), "");
  EXPECT_EQ(ModuleID("http").Name(), "http");
  // A trailing dot leaves an empty last label.
  EXPECT_EQ(ModuleID("a.b.").Name(), "");
  EXPECT_EQ(ModuleID("").Name(), "");
  EXPECT_EQ(ModuleID("http.handlers.file_server").Namespace(), "http.handlers");
}

using RegistrationDeathTest = Registered;

TEST_F(RegistrationDeathTest, BadRegistrationsStopTheProcess) {
  EXPECT_DEATH(RegisterModule(Named("")), "module ID missing");
  EXPECT_DEATH(RegisterModule(Named("admin")), "module ID 'admin' is reserved");
  EXPECT_DEATH(RegisterModule(Named("ferni")), "module ID 'ferni' is reserved");
  EXPECT_DEATH(RegisterModule(NoConstructor()), "missing ModuleInfo.New");
  EXPECT_DEATH(RegisterModule(NullConstructor()), "ModuleInfo.New must return a non-nil module instance");
  // Needs the fixture's entries, because this ID is a duplicate only after the setup has
  // registered it.
  EXPECT_DEATH(RegisterModule(Named("modtest.handlers.a")), "module already registered: modtest.handlers.a");
}

TEST(ParseStructTag, PairsAndErrors) {
  auto tag = ParseStructTag("namespace=http.handlers  inline_key=handler");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->at("namespace"), "http.handlers");
  EXPECT_EQ(tag->at("inline_key"), "handler");

  EXPECT_TRUE(ParseStructTag("")->empty());
  EXPECT_EQ(ParseStructTag("namespace=")->at("namespace"), "");
  // A repeated key keeps its last value, and a pair is cut at its first '=', so "b=x=y" gives the
  // value "x=y".
  EXPECT_EQ(ParseStructTag("a=1 a=2 b=x=y")->at("a"), "2");
  EXPECT_EQ(ParseStructTag("a=1 a=2 b=x=y")->at("b"), "x=y");

  auto bad = ParseStructTag("namespace=http.handlers handler");
  ASSERT_FALSE(bad);
  // Pairs are counted from 0, which makes the second piece pair 1.
  EXPECT_EQ(bad.error().message(), "missing key in 'handler' (pair 1)");
  // empty pieces from doubled spaces still count in the index
  EXPECT_EQ(ParseStructTag(" a=1  oops").error().message(), "missing key in 'oops' (pair 3)");
}

TEST(InlineModuleName, TakesTheNameAndSortsTheRest) {
  Result<InlineModule> m = getModuleNameInline("handler", R"({"handler":"vars","b":2,"a":1})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "vars");
  // The inline member is gone, and "b", written first in the input, now follows "a".
  EXPECT_EQ(m->json, R"({"a":1,"b":2})");

  // integers beyond 2^53 reach the module as the nearest double
  EXPECT_EQ(getModuleNameInline("handler", R"({"handler":"x","n":9007199254740993})")->json,
            R"({"n":9007199254740992})");

  // A number is not converted to a name, and the error prints the whole decoded object.
  Result<InlineModule> numeric = getModuleNameInline("handler", R"({"handler":5})");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().message(), "module name not specified with key 'handler' in map[handler:5]");
  // A missing, an empty and a null name are all refused.
  for (std::string_view raw : {R"({})", R"({"handler":""})", R"({"handler":null})"})
    EXPECT_FALSE(getModuleNameInline("handler", raw)) << raw;
  // Empty input fails as JSON, before the question of a name arises.
  EXPECT_EQ(getModuleNameInline("handler", "").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(getModuleNameInline("handler", "[1]"));
}

}  // namespace
}  // namespace ferni
