/*
 * Each table case writes a small tree of fake proc and cgroup files into a temporary directory,
 * and the limit readers are pointed at it instead of the real root. The cases cover v2, v1 and a
 * mix of both, with limits that are set, unlimited, inherited from a parent or unreadable. One
 * last test reads the real machine and checks only ranges.
 */
#include "lib/async/limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace ferni::lib::async {
namespace {

namespace fs = std::filesystem;

// The mount root is "/", so a cgroup path is appended to the mount point unchanged: "/app" is read
// from sys/fs/cgroup/app.
const char* kMountinfoV2 =
    "25 1 0:23 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid layout: cpu shares a mount with cpuacct, memory mounts only the "/kube" part of its
// hierarchy, and a v2 mount sits beside them.
const char* kMountinfoV1 =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 /kube /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The last entry names no controllers and so stands for v2. The v1 cases therefore look in the
// unified directory first and fall through because it has no limit files.
const char* kCgroupV1 = "4:memory:/kube/pod1\n2:cpu,cpuacct:/pod1\n0::/\n";

// A fake file-system root: files by path relative to it.
class FakeRoot {
 public:
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    // The process id separates test processes running at once, and the counter separates roots
    // within one process.
    root_ = fs::temp_directory_path() /
            ("limits_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    for (const auto& [path, content] : files) {
      fs::path p = root_ / path;
      fs::create_directories(p.parent_path());
      // The temporary stream is closed at the end of this statement, so the content is on file
      // before a reader opens it.
      std::ofstream(p) << content;
    }
  }
  ~FakeRoot() { fs::remove_all(root_); }
  std::string path() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

struct CpuCase {
  const char* name;
  std::map<std::string, std::string> files;
  // None stands for both "unlimited" and "unreadable", as the function under test doesn't tell
  // them apart.
  std::optional<double> want;
};

TEST(LimitsTest, CpuQuota) {
  // In the "higher up" case the process's own cgroup says "max", and the parent's 50000 / 100000
  // gives 0.5. In the "garbage" case "lots" is no number, so the directory counts as not found,
  // and with no v1 entry to try the result is none.
  const CpuCase cases[] = {
      {"v2 quota",
       {{"proc/self/mountinfo", kMountinfoV2},
        {"proc/self/cgroup", "0::/app\n"},
        {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 unlimited",
       {{"proc/self/mountinfo", kMountinfoV2},
        {"proc/self/cgroup", "0::/app\n"},
        {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 tighter limit higher up",
       {{"proc/self/mountinfo", kMountinfoV2},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       0.5},
      {"v1 quota through a combined mount",
       {{"proc/self/mountinfo", kMountinfoV1},
        {"proc/self/cgroup", kCgroupV1},
        {"sys/fs/cgroup/cpu,cpuacct/pod1/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/pod1/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 unlimited",
       {{"proc/self/mountinfo", kMountinfoV1},
        {"proc/self/cgroup", kCgroupV1},
        {"sys/fs/cgroup/cpu,cpuacct/pod1/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/pod1/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"garbage", {{"proc/self/mountinfo", kMountinfoV2}, {"proc/self/cgroup", "0::/\n"},
                   {"sys/fs/cgroup/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"nothing to read", {}, std::nullopt},
  };
  for (const CpuCase& c : cases) {
    // Built anew for each case and removed at the end of the iteration, so no file of one case is
    // seen by the next.
    FakeRoot root(c.files);
    EXPECT_EQ(CpuQuotaIn(root.path()), c.want) << c.name;
  }
}

struct MemoryCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::optional<uint64_t> want;
};

TEST(LimitsTest, MemoryLimit) {
  // The v1 cases strip the mount root: "/kube/pod1" is read from memory/pod1, not
  // memory/kube/pod1. In the hybrid case pod1 holds a value above 2^62, which counts as unlimited,
  // so the 2147483648 at the mount point is the tightest limit.
  const MemoryCase cases[] = {
      {"v2 limit",
       {{"proc/self/mountinfo", kMountinfoV2},
        {"proc/self/cgroup", "0::/app\n"},
        {"sys/fs/cgroup/app/memory.max", "536870912\n"}},
       536870912},
      {"v2 unlimited",
       {{"proc/self/mountinfo", kMountinfoV2},
        {"proc/self/cgroup", "0::/app\n"},
        {"sys/fs/cgroup/app/memory.max", "max\n"}},
       std::nullopt},
      {"v1 below a mount of part of the hierarchy",
       {{"proc/self/mountinfo", kMountinfoV1},
        {"proc/self/cgroup", kCgroupV1},
        {"sys/fs/cgroup/memory/pod1/memory.limit_in_bytes", "1073741824\n"}},
       1073741824},
      {"v1 unlimited",
       {{"proc/self/mountinfo", kMountinfoV1},
        {"proc/self/cgroup", kCgroupV1},
        {"sys/fs/cgroup/memory/pod1/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      // The unified hierarchy of a hybrid setup holds no memory files here,
      // so the v1 one decides.
      {"hybrid",
       {{"proc/self/mountinfo", kMountinfoV1},
        {"proc/self/cgroup", kCgroupV1},
        {"sys/fs/cgroup/unified/cgroup.procs", ""},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"},
        {"sys/fs/cgroup/memory/pod1/memory.limit_in_bytes", "9223372036854771712\n"}},
       2147483648},
  };
  for (const MemoryCase& c : cases) {
    FakeRoot root(c.files);
    EXPECT_EQ(MemoryLimitIn(root.path()), c.want) << c.name;
  }
}

// Having no limit is accepted as well; only a limit that is present must be above zero.
TEST(LimitsTest, ThisMachine) {
  // Whatever the machine, the readings are sane.
  if (auto q = CpuQuota()) {
    EXPECT_GT(*q, 0);
  }
  if (auto m = MemoryLimit()) {
    EXPECT_GT(*m, 0u);
  }
  EXPECT_GE(UsableCpus(), 1);
}

}  // namespace
}  // namespace ferni::lib::async
