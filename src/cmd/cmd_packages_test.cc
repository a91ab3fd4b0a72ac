/*
 * Checks argument parsing, the list edits and the request query behind the package commands,
 * without running a command or sending a request. The two-entry list from listed() is the starting
 * point of the edit and query tests, while the plug-in list test builds its own module records.
 * Fixed error messages are compared in full, so a reworded message fails here.
 */
#include "cmd/cmd_packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/url.h"

namespace ferni::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(PackageCommands, SplitModule) {
  struct Case {
    std::string arg, path, version, error;
  };
  // An empty error marks a case that must succeed. A trailing "@" differs from no "@" at all:
  // "example.com/plugin" gives an empty version, "example.com/plugin@" an error.
  const Case cases[] = {
      {"example.com/plugin", "example.com/plugin", "", ""},
      {"example.com/plugin@v1.2.3", "example.com/plugin", "v1.2.3", ""},
      {"a@b@c", "", "", "module path must not contain '@'"},
      {"example.com/plugin@", "", "", "version is required after '@'"},
      {"@v1", "", "", "module name is required"},
      {"", "", "", "module name is required"},
  };
  for (const Case& c : cases) {
    Result<ModuleArg> m = splitModule(c.arg);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok()) << c.arg;
      EXPECT_EQ(m.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.arg;
    EXPECT_EQ(m->path, c.path);
    EXPECT_EQ(m->version, c.version);
  }
}

// One entry has a version and one has none, so both request forms occur.
PluginPackages listed() { return {{"x.org/a", {"v1", "x.org/a"}}, {"x.org/b", {"", "x.org/b"}}}; }

TEST(PackageCommands, AddPackages) {
  PluginPackages p = listed();
  ASSERT_FALSE(addPackages(p, {"x.org/c", "x.org/a@v2"}));
  // a new version of a listed package replaces the old one
  EXPECT_THAT(p, ElementsAre(Pair("x.org/a", ::testing::Field(&PluginPackage::version, "v2")),
                             Pair("x.org/b", ::testing::_),
                             Pair("x.org/c", ::testing::Field(&PluginPackage::version, ""))));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The version decides: "x.org/a@v2" replaced v1 above, but the same version or none at all is
  // refused. In the third case the first argument adds x.org/new and the second already meets that
  // entry.
  const Case failing[] = {
      {{"x.org/a"}, "package is already added"},
      {{"x.org/a@v1"}, "package is already added"},
      {{"x.org/new@1", "x.org/new@1"}, "package is already added"},
      {{"a@b@c"}, "invalid module name: module path must not contain '@'"},
  };
  for (const Case& c : failing) {
    // Arguments edit the list as they go, so each case needs a fresh one.
    PluginPackages q = listed();
    EXPECT_EQ(addPackages(q, c.args).message(), c.error) << c.args[0];
  }
}

TEST(PackageCommands, RemovePackages) {
  PluginPackages p = listed();
  // the version in the argument plays no part
  ASSERT_FALSE(removePackages(p, {"x.org/a@v9"}));
  EXPECT_THAT(p, ElementsAre(Pair("x.org/b", ::testing::_)));
  // x.org/a went in the step above, so a second removal finds nothing.
  EXPECT_EQ(removePackages(p, {"x.org/a"}).message(), "package is not added");
  EXPECT_EQ(removePackages(p, {"x.org/b@"}).message(), "invalid module name: version is required after '@'");
}

TEST(PackageCommands, PluginListFromModules) {
  auto record = [](std::string id, std::string path, std::string version, std::string replace = "") {
    return ModuleRecord{std::move(id), ModulePackage{std::move(path), std::move(version), std::move(replace)}, {}};
  };
  // two modules of one package give one entry; a module of no known package none
  Result<PluginPackages> p = getPluginPackages(
      {record("a.one", "x.org/a", "v1"), record("a.two", "x.org/a", "v1"), ModuleRecord{"loose", std::nullopt, {}}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->size(), 1u);
  EXPECT_EQ(p->at("x.org/a").String(), "x.org/a@v1");

  Result<PluginPackages> replaced = getPluginPackages({record("r", "x.org/r", "v1", "../r")});
  ASSERT_FALSE(replaced.ok());
  EXPECT_THAT(replaced.error().message(), ::testing::HasSubstr("x.org/r => ../r"));
}

TEST(PackageCommands, BuildQuery) {
  // Parsing the query back checks the values whatever characters the encoder escapes.
  lib::http::ParsedQuery q = lib::http::ParseQuery(buildQuery(listed()));
  ASSERT_FALSE(q.error);
  EXPECT_EQ(q.values.Entries().front().first, "arch");
  EXPECT_EQ(q.values.Get("os"), "linux");
  EXPECT_THAT(q.values.GetAll("p"), ElementsAre("x.org/a@v1", "x.org/b"));
  // An empty list gives no "p" key, not one with an empty value.
  EXPECT_EQ(lib::http::ParseQuery(buildQuery({})).values.GetAll("p").size(), 0u);
}

}  // namespace
}  // namespace ferni::cmd
