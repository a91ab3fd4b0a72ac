#include "modules/fernihttp/fileserver/hide.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/paths.h"

namespace ferni::fernihttp::fileserver {
namespace {

// Whatever a request path holds, the joined path stays under the root.
TEST(SanitizedPathJoin, StaysUnderTheRoot) {
  struct Case {
    std::string root, path, want;
  };
  const Case cases[] = {
      {"/site", "/a.txt", "/site/a.txt"},
      {"/site", "/../../etc/passwd", "/site/etc/passwd"},
      {"/site", "/a/../../../etc", "/site/etc"},
      {"/site", "/..", "/site"},
      {"/site", "/../", "/site/"},
      {"/site", "..\\..\\x", "/site/..\\..\\x"},  // a backslash is a name character here
      {"/site", "/dir/", "/site/dir/"},
      {".", "/../x", "x"},
      {"", "/x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SanitizedPathJoin(c.root, c.path), c.want);
  }
  // NUL: the root, never a file named by half the path.
  const std::string nul_path("/a\0b", 4);
  EXPECT_EQ(SanitizedPathJoin("/site", nul_path), "/site");
  const std::string long_path = "/" + std::string(100000, 'a') + "/../../..";
  EXPECT_EQ(SanitizedPathJoin("/site", long_path), "/site");
}

TEST(FileHidden, Table) {
  struct Case {
    std::vector<std::string> hide;
    std::string filename;
    bool want;
  };
  const Case cases[] = {
      {{}, "/site/a.txt", false},
      {{"secret"}, "/site/secret", true},
      {{"secret"}, "/site/secret/a.txt", true},
      {{"secret"}, "/site/secrets", false},
      {{"/site/private"}, "/site/private", true},
      {{"/site/private"}, "/site/private/x/y", true},
      {{"/site/private"}, "/site/private2", false},
      {{"*.bak"}, "/site/a.bak", true},
      {{"*.bak"}, "/site/a.bak/b.txt", true},
      {{"/site/*.conf"}, "/site/x.conf", true},
      {{"/site/*.conf"}, "/site/d/x.conf", false},  // "*" never spans "/"
      {{"[bad"}, "/site/[bad", false},              // a malformed pattern hides nothing
      {{"Secret"}, "/site/secret", false},           // case matters
      {{"/site/x/"}, "/site/x/../y", false},
      {{"y"}, "/site/x/../y", true},  // the name is cleaned first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename + " " + (c.hide.empty() ? "" : c.hide[0]));
    EXPECT_EQ(fileHidden(c.filename, c.hide), c.want);
  }
}

TEST(HideList, ProvisionedOnceAndPlaceholdersPerRequest) {
  const std::string& cwd = processWorkingDir();
  ASSERT_FALSE(cwd.empty());
  HideList list;
  list.provision({"./conf/Voviridod", "/abs/../dir/", "name", "{http.vars.hidden}/x", "{http.vars.bare}"});
  EXPECT_EQ(list.entries()[0], cwd + "/conf/Voviridod");
  EXPECT_EQ(list.entries()[1], "/dir");
  EXPECT_EQ(list.entries()[2], "name");

  Replacer repl{kEmptyReplacer};
  repl.Set("http.vars.hidden", "rel/sub");
  repl.Set("http.vars.bare", "*.tmp");
  std::vector<std::string> scratch;
  const std::vector<std::string>& got = list.forRequest(&repl, scratch);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3], cwd + "/rel/sub/x");
  EXPECT_EQ(got[4], "*.tmp");
  EXPECT_TRUE(fileHidden(cwd + "/conf/Voviridod", got));
  EXPECT_TRUE(fileHidden("conf/Voviridod", got));  // relative names are taken against the same directory
  EXPECT_TRUE(fileHidden("/srv/a.tmp", got));
  EXPECT_FALSE(fileHidden("/srv/a.txt", got));

  // Without placeholders the provisioned list itself serves every request.
  HideList plain;
  plain.provision({"a", "/b"});
  std::vector<std::string> unused;
  EXPECT_EQ(&plain.forRequest(nullptr, unused), &plain.entries());
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver
