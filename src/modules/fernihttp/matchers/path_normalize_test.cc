/*
 * Checks the Windows path rules, the allocation-free cleaning, the short-name detector and the
 * small string builders against exact results. Most tests pair an input with the wanted output,
 * and the tables print the input on a failure. The cleaning is instead compared with the shared
 * CleanPath, so the two cannot drift apart. Buffers are reused between calls, which also shows
 * that lowerInto and replaceEscapedSeparatorsInto replace old content.
 */
#include "modules/fernihttp/matchers/path_normalize.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/paths.h"

namespace ferni::fernihttp::matchers {
namespace {

TEST(PathNormalize, WindowsPath) {
  struct Case {
    std::string in, want;
  };
  // Only the exact segments "." and ".." escape the trimming: "/..." loses all three dots and
  // leaves "/". Nothing is resolved or merged at this stage, as "//a//" shows.
  const Case cases[] = {
      {"/a/b.php.. ./c", "/a/b.php/c"},
      {"\\a\\b. \\", "/a/b/"},
      {"/./../x.", "/./../x"},
      {"//a//", "//a//"},
      {"/...", "/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeWindowsPath(c.in), c.want) << c.in;
}

TEST(PathNormalize, WindowsEscapedPath) {
  struct Case {
    std::string in, want;
  };
  // "/../%2e%2e/y" becomes "/..//y": the plain ".." is exempt, while the escaped one is trimmed to
  // an empty segment. The cut-off escape in "/a%2" is ordinary text and stays.
  const Case cases[] = {
      {"/a%2Fb%2e%20.%2fc", "/a%2Fb%2fc"},
      {"/x%2E./.", "/x/."},
      {"/../%2e%2e/y", "/..//y"},
      {"/a%2", "/a%2"},
      {"%20", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeWindowsEscapedPath(c.in), c.want) << c.in;
  EXPECT_EQ(trimWindowsEscapedTrailingDotSpace("a%2e%20. %2E"), "a");
  EXPECT_EQ(trimWindowsEscapedTrailingDotSpace("a%2"), "a%2");
}

TEST(PathNormalize, NormalizedPath) {
  EXPECT_EQ(NormalizedPath("", true), "");
  // Normalising gives "/a/../b/c//" first; cleaning then resolves "a/.." and merges the last two
  // slashes.
  EXPECT_EQ(NormalizedPath("/a\\..\\b.. /c//", true), "/b/c/");
  EXPECT_EQ(NormalizedPath("/a//b. ", false), "/a//b");
  EXPECT_EQ(NormalizedPath("/../../etc/passwd", true), "/etc/passwd");
}

// The cleaning that matching does without allocating must agree with the
// shared CleanPath, fast path or not.
TEST(PathNormalize, CleanPathIntoAgreesWithCleanPath) {
  const char* paths[] = {"/",        "",           "/a/b",     "/a/b/",       "//a//b//",  "/a/./b",  "/a/../b",
                         "/a/..",    "/a/.",       "/..",      "a/b",         "../a",      ".",       "/a//../b",
                         "/.a/..b/", "/a/b/...",   "/\xff/x",  "/\xc3\xa9/x", "//",        "/a/b//.", "*",
                         "/a/.b",    "/x/..%2f/y", "/a\\../b", "/%2e%2e/a",   "///a/../b"};
  // Both buffers serve every path, so leftovers of an earlier result would show up as a mismatch.
  std::string out, scratch;
  for (const char* p : paths) {
    for (bool merge : {true, false}) {
      EXPECT_EQ(cleanPathInto(p, merge, out, scratch), CleanPath(p, merge)) << p << " merge=" << merge;
    }
  }
}

TEST(PathNormalize, HasWindowsShortName) {
  struct Case {
    std::string path;
    bool want;
  };
  // The limit of 8 counts the whole base, tilde and digits included: "ab~12345" just fits,
  // "abcdefgh~1" has 10. Trailing dots and spaces do not hide a short name.
  const Case cases[] = {
      {"/progra~1", true},
      {"/docs/abcdef~1.txt", true},
      {"/abcdef~1.txt. .", true},
      {"\\dir\\abcdef~2\\file", true},
      {"/ab~12345", true},
      {"/~abcdef1", false},        // tilde first
      {"/abcdef1~", false},        // tilde last
      {"/abcdef~x", false},        // a non-digit after the tilde
      {"/abcdefgh~1", false},      // base longer than 8
      {"/abcdef~1.html", false},   // extension longer than 3
      {"/ab cd~1", false},         // space is not in the set
      {"/ab~1.t.x", false},        // a second dot lies in the extension
      {"/\xc3\xa9\xc3\xa9~1", true},  // non-ASCII counts as characters
      {"/a/b/c", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasWindowsShortName(c.path), c.want) << c.path;
  EXPECT_TRUE(possibleWindowsShortNamePart(""));
  EXPECT_TRUE(possibleWindowsShortNamePart("$%'-_@~`!(){}^#&aZ9"));
  EXPECT_FALSE(possibleWindowsShortNamePart("a+b"));
}

TEST(PathNormalize, LowerAndSeparators) {
  std::string out;
  lowerInto("/ÀB/ÉCOLE/Straße", out);
  EXPECT_EQ(out, "/àb/école/straße");
  lowerInto("/A\xff", out);
  EXPECT_EQ(out, "/a\xff");
  replaceEscapedSeparatorsInto("a\\b%5cc%5Cd%5", out);
  EXPECT_EQ(out, "a%2fb%2fc%2fd%5");
  // The decoder appends, so the buffer must be emptied first. After a failure its content is
  // unspecified, which is why the last two calls look only at the return value.
  out.clear();
  EXPECT_TRUE(appendPercentDecoded("a%2Fb%20", out));
  EXPECT_EQ(out, "a/b ");
  EXPECT_FALSE(appendPercentDecoded("a%2", out));
  EXPECT_FALSE(appendPercentDecoded("%zz", out));
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
