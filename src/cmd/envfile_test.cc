/*
 * Checks the environment-file parser on texts held in memory and the loader on real files. Parser
 * cases run from one table that pairs a text with either one expected variable or the exact error
 * message. The loader test writes files to a temporary directory and loads them in sequence, so
 * its later expectations depend on what the earlier loads left in the process environment.
 */
#include "cmd/envfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/base/files.h"

namespace ferni::cmd {
namespace {

using ::testing::HasSubstr;

TEST(ParseEnvFileTest, Lines) {
  struct Case {
    std::string text;
    std::string key;
    std::string value;  // expected value of key, when no error
    std::string error;  // expected error, when set
  };
  // In "export  KEY=1" only "export " with one blank is cut off, so the key is " KEY" and fails as
  // whitespace. The text with a NUL byte is given an explicit length, because a string built from
  // a plain literal would end at that byte.
  const Case cases[] = {
      {"export KEY=1", "KEY", "1", ""},
      {"export  KEY=1", "", "", "invalid key on line 1: contains whitespace:  KEY"},
      {"KEY =1", "", "", "invalid key on line 1: contains whitespace: KEY "},
      {"KE\tY=1", "", "", "invalid key on line 1: contains whitespace: KE\tY"},
      {"KE\xc2\xa0Y=1", "", "", "invalid key on line 1: contains whitespace: KE\xc2\xa0Y"},
      {std::string("A=1\nK\0EY=1", 11), "", "", "invalid key on line 2: contains a control character: \"K\\x00EY\""},
      {"KE\x1bY=1", "", "", "invalid key on line 1: contains a control character: \"KE\\x1bY\""},
      {"KE\x7fY=1", "", "", "invalid key on line 1: contains a control character: \"KE\\x7fY\""},
      {"K\xc3\x89Y=1", "K\xc3\x89Y", "1", ""},
      {"KEY= 1", "", "", "invalid value on line 1: whitespace before value: ' 1'"},
      {"KEY=", "KEY", "", ""},
      {"KEY=#note", "KEY", "", ""},
      {"KEY=a=b", "KEY", "a=b", ""},
      {"KEY=abc # note", "KEY", "abc", ""},
      {"KEY=abc\t#note", "KEY", "abc", ""},
      {"  KEY=x  \r\n", "KEY", "x", ""},
      {"KEY='x y'", "KEY", "x y", ""},
      {"KEY=\"x y\"", "KEY", "x y", ""},
      // Quotes protect a #; after the closing quote a comment may follow.
      {"KEY='a#b'", "KEY", "a#b", ""},
      {"KEY=\"a # b\" # note", "KEY", "a # b", ""},
      {"KEY='it\\'s'", "KEY", "it\\'s", ""},  // one line: taken as written
      {"KEY='first\nsecond\\'s\n  third'\nNEXT=1", "KEY", "first\nsecond's\n  third", ""},
      // Once a value spans lines, the rule holds on its first line too.
      {"KEY='it\\'s\nfine'", "KEY", "it's\nfine", ""},
      {"KEY=\"first\n# not a comment\nlast\"", "KEY", "first\n# not a comment\nlast", ""},
      {"A=1\nA=2", "A", "2", ""},
      {"\n# comment\n\nKEY='never closed\nmore", "", "", "unterminated quoted value on line 4"},
      {"KEY='a' b", "", "", "invalid value on line 1: unexpected text after the closing quote: 'b'"},
      {"\n\nKEY", "", "", "can't parse line 3; line should be in KEY=VALUE format"},
      {"=1", "", "", "missing or empty key on line 1"},
      {"export =1", "", "", "missing or empty key on line 1"},
      // Lines joined into a quoted value count.
      {"A='1\n2\n3'\nB", "", "", "can't parse line 4; line should be in KEY=VALUE format"},
  };
  for (const Case& c : cases) {
    auto vars = parseEnvFile(c.text);
    // Error cases leave key and value empty and stop here, since a failed result holds no map to
    // look into. Comparing the whole message also pins the line number and the way the offending
    // text is printed.
    if (!c.error.empty()) {
      ASSERT_FALSE(vars.ok()) << c.text;
      EXPECT_EQ(vars.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(vars.ok()) << c.text << ": " << vars.error().message();
    // Checked first because at() throws for a key that is not in the map.
    ASSERT_TRUE(vars->count(c.key)) << c.text;
    EXPECT_EQ(vars->at(c.key), c.value) << c.text;
  }
}

// The limit applies to the whole line, key and equals sign included: 2 + 65536 bytes is 2 over it
// and fails.
TEST(ParseEnvFileTest, LongLinesFail) {
  std::string text = "A=" + std::string(kMaxEnvFileLine, 'x');
  ASSERT_FALSE(parseEnvFile(text).ok());
  EXPECT_THAT(parseEnvFile(text).error().message(), HasSubstr("line 1 is too long"));
  // Cut to exactly 65536 bytes the line passes, since only a longer one is refused.
  EXPECT_TRUE(parseEnvFile(text.substr(0, kMaxEnvFileLine)).ok());
}

// Needs ENVTEST_A, ENVTEST_B and ENVTEST_C to be unset at the start, or the loader would keep
// their old values.
TEST(LoadEnvFromFileTest, SetVariablesDoNotChange) {
  std::string dir = (std::filesystem::temp_directory_path() / "envfile_test.XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so dir has to be a mutable
  // string.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  ASSERT_FALSE(lib::WriteFile(dir + "/a.env", "ENVTEST_A=from_a\nENVTEST_B=from_a\nENVTEST_SET=from_a\n", 0600));
  ASSERT_FALSE(lib::WriteFile(dir + "/b.env", "ENVTEST_B=from_b\nENVTEST_C=from_b\n", 0600));
  ::setenv("ENVTEST_SET", "", 1);  // present with an empty value counts as present

  // An Error converts to true when it is set, so EXPECT_FALSE here means that the load succeeded.
  EXPECT_FALSE(loadEnvFromFile(dir + "/a.env"));
  EXPECT_FALSE(loadEnvFromFile(dir + "/b.env"));
  EXPECT_STREQ(std::getenv("ENVTEST_A"), "from_a");
  EXPECT_STREQ(std::getenv("ENVTEST_B"), "from_a");  // the first file wins
  EXPECT_STREQ(std::getenv("ENVTEST_C"), "from_b");
  EXPECT_STREQ(std::getenv("ENVTEST_SET"), "");

  EXPECT_THAT(loadEnvFromFile(dir + "/missing.env").message(), HasSubstr("reading environment file: open "));
  ASSERT_FALSE(lib::WriteFile(dir + "/bad.env", "oops\n", 0600));
  EXPECT_EQ(loadEnvFromFile(dir + "/bad.env").message(),
            "parsing environment file: can't parse line 1; line should be in KEY=VALUE format");
  // The environment is shared by the whole process, so the variables are removed for tests that
  // run later.
  for (const char* v : {"ENVTEST_A", "ENVTEST_B", "ENVTEST_C", "ENVTEST_SET"}) ::unsetenv(v);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferni::cmd
