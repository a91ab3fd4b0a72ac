#include "modules/fernihttp/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace ferni::fernihttp {
namespace {

using namespace std::string_literals;

TEST(SanitizedPathJoin, StaysUnderTheRoot) {
  struct Case {
    std::string root, path, want;
  };
  const Case cases[] = {
      {"/var/www", "/a/b/", "/var/www/a/b/"},
      {"/var/www", "/../../x", "/var/www/x"},
      {"/var/www", "/a/./b/../c", "/var/www/a/c"},
      {"/var/www", "//etc//passwd", "/var/www/etc/passwd"},
      {"/var/www", "/", "/var/www"},
      {"/var/www", "", "/var/www"},
      {"/var/www", "/..", "/var/www"},
      {"/var/www", "/../", "/var/www/"},
      {"/var/www/", "/a", "/var/www/a"},
      {"site", "/x", "site/x"},
      {"/var/www", "/a.txt", "/var/www/a.txt"},
      {"/var/www", "/.well-known/a..b/...", "/var/www/.well-known/a..b/..."},
      {"/", "/a", "/a"},
      {".", "/a/", "a/"},
      {"/var/./www", "/a", "/var/www/a"},
      {"/var//www", "/a/.", "/var/www/a"},
      {"", "/", "."},
      {"", "/a", "a"},
      {"", "/../a/", "a/"},
      // A backslash is a file name character here, not a separator.
      {"/var/www", "/a\\..\\..\\x", "/var/www/a\\..\\..\\x"},
      // Escapes are not decoded: the caller decides what a path means.
      {"/var/www", "/%2e%2e/x", "/var/www/%2e%2e/x"},
      // No file can be named with a NUL, and C file calls would cut the
      // name there: such a path gets the root.
      {"/var/www", "/secret.txt\0.png"s, "/var/www"},
      {"/var/www", "/a/\0"s, "/var/www"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizedPathJoin(c.root, c.path), c.want) << c.root << " + " << c.path;
    // A root found plain once joins the same way.
    EXPECT_EQ(SanitizedPathJoin(c.root, c.path, IsPlainRoot(c.root)), c.want) << c.root << " + " << c.path;
  }
  for (std::string_view root : {"/", "/var/www/", "/var/./www", "/var//www", ".", "", "a/../b"}) EXPECT_FALSE(IsPlainRoot(root)) << root;
  for (std::string_view root : {"/var/www", "site", "/srv/.well-known"}) EXPECT_TRUE(IsPlainRoot(root)) << root;
}

TEST(SanitizedPathJoin, LongPaths) {
  std::string climb;
  for (int i = 0; i < 20000; ++i) climb += "/..";
  EXPECT_EQ(SanitizedPathJoin("/srv", climb + "/etc/passwd"), "/srv/etc/passwd");

  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "/d";
  const std::string joined = SanitizedPathJoin("/srv", deep + "/");
  EXPECT_EQ(joined, "/srv" + deep + "/");
}

TEST(CleanPath, BothModes) {
  struct Case {
    std::string path, keep_slashes, collapsed;
  };
  const Case cases[] = {
      {"//a//b/", "//a//b/", "/a/b/"},
      {"/a//../b", "/a/b", "/b"},
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "///", "/"},
      {"/a/b/../", "/a/", "/a/"},
      {"a//b", "a//b", "a/b"},
      {"/a/./b/.", "/a/b", "/a/b"},
      {"/../a", "/a", "/a"},
      {"../a//", "../a//", "../a/"},
      // Bytes that are not UTF-8 become U+FFFD before cleaning; valid
      // multi-byte text passes unchanged.
      {"/a\xff//b", "/a\xef\xbf\xbd//b", "/a\xff/b"},
      {"/\xc3\xa9//\xe2\x82\xac", "/\xc3\xa9//\xe2\x82\xac", "/\xc3\xa9/\xe2\x82\xac"},
      {"/a\0//b"s, "/a\0//b"s, "/a\0/b"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path, false), c.keep_slashes) << c.path;
    EXPECT_EQ(CleanPath(c.path, true), c.collapsed) << c.path;
  }
}

TEST(CleanPath, LongPaths) {
  std::string slashes(100000, '/');
  EXPECT_EQ(CleanPath(slashes, false), slashes);
  EXPECT_EQ(CleanPath(slashes, true), "/");
  std::string up = "/a";
  for (int i = 0; i < 20000; ++i) up += "/..";
  EXPECT_EQ(CleanPath(up, false), "/");
}

}  // namespace
}  // namespace ferni::fernihttp
