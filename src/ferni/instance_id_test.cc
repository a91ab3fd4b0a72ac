/*
 * Checks how the instance ID is made, stored, read back and refused, using real files. The fixture
 * points XDG_DATA_HOME at a fresh temporary directory, so the tests stay away from the user's own
 * data, and puts the variable back afterwards. As the environment belongs to the whole process,
 * these tests must not run in parallel threads.
 */
#include "ferni/instance_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/base/files.h"

namespace ferni {
namespace {

class InstanceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ferni-instance-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The data directory is named but not made, which lets the first-run test see InstanceID
    // create it.
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    file_ = dir_ + "/data/ferni/instance.uuid";
  }
  void TearDown() override {
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dir_);
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, leaving the permission bits to compare.
    return st.st_mode & 0777;
  }

  // Empty when the variable was unset, so that TearDown unsets it again rather than setting an
  // empty value.
  std::optional<std::string> saved_;
  std::string dir_;
  std::string file_;
};

TEST_F(InstanceIDTest, FirstRunCreatesLaterRunsRead) {
  InstanceIDResult first = InstanceID();
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_FALSE(first.id.IsZero());
  EXPECT_EQ(lib::ReadFile(file_, 100).valueOr(""), first.id.String());  // no line end
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/data/ferni"), 0700u);

  InstanceIDResult again = InstanceID();
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.id, first.id);
}

TEST_F(InstanceIDTest, StoredTextForms) {
  ASSERT_FALSE(lib::MkdirAll(dir_ + "/data/ferni", 0700));
  const std::string canonical = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {canonical, true},
      {"urn:uuid:" + canonical, true},
      {"{" + canonical + "}", true},
      {"f81d4fae7dec11d0a76500a0c91e6bf6", true},
      {"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6", true},
      {canonical + "\n", false},
      {" " + canonical, false},
      {"", false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(lib::WriteFile(file_, c.content, 0600));
    InstanceIDResult r = InstanceID();
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.content << ": " << r.err.message();
      EXPECT_EQ(r.id.String(), canonical) << c.content;
    } else {
      EXPECT_TRUE(r.err) << c.content;
      EXPECT_TRUE(r.id.IsZero()) << c.content;
    }
  }
}

TEST_F(InstanceIDTest, Failures) {
  // unreadable: a directory where the file should be
  ASSERT_FALSE(lib::MkdirAll(file_, 0700));
  // The read fails with something other than not-exist, so no new ID is made and the zero ID comes
  // back.
  InstanceIDResult unreadable = InstanceID();
  EXPECT_TRUE(unreadable.err);
  EXPECT_TRUE(unreadable.id.IsZero());
  std::filesystem::remove_all(dir_ + "/data");

  // the data directory cannot be made (not even by root, in /proc): the new
  // ID comes back with the error
  setenv("XDG_DATA_HOME", "/proc/self", 1);
  InstanceIDResult unstored = InstanceID();
  EXPECT_TRUE(unstored.err);
  EXPECT_FALSE(unstored.id.IsZero());
}

}  // namespace
}  // namespace ferni
