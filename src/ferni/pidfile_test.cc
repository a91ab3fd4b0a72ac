#include "ferni/pidfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "lib/base/files.h"

namespace ferni {
namespace {

// The exit sequence removes the remembered PID file, so the test that makes
// one runs in a child process and leaves this process's state alone.
TEST(PIDFileDeathTest, WritesReplacesAndRemembers) {
  char tmpl[] = "/tmp/ferni-pidfile-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/ferni.pid";
  EXPECT_EXIT(
      {
        // a file already there, with other content and mode, is replaced
        (void)lib::WriteFile(path, "stale content that is longer\n", 0644);
        ::chmod(path.c_str(), 0644);
        lib::Error err = PIDFile(path);
        lib::Result<std::string> content = lib::ReadFile(path, 100);
        struct stat st{};
        ::stat(path.c_str(), &st);
        const std::string want = std::to_string(::getpid()) + "\n";
        std::fprintf(stderr, "err=%s content=%s mode=%o remembered=%s\n", err ? err.message().c_str() : "none",
                     content ? content->c_str() : "?", st.st_mode & 0777, pidFilePath().c_str());
        std::_Exit(!err && content && *content == want && (st.st_mode & 0777) == 0600 && pidFilePath() == path ? 0
                                                                                                                : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

TEST(PIDFile, FailureRemembersNothing) {
  const std::string before = pidFilePath();
  lib::Error err = PIDFile("/nonexistent-ferni-dir/ferni.pid");
  ASSERT_TRUE(err);
  EXPECT_TRUE(lib::Is(err, lib::ErrNotExist())) << err.message();
  EXPECT_EQ(pidFilePath(), before);
}

}  // namespace
}  // namespace ferni
