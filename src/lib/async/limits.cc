/*
 * Limits are found by joining two files under proc/self: one tells which cgroup the process is in,
 * the other where each hierarchy is mounted. From these comes a list of directories, from the
 * process's own cgroup up to the mount point, and the smallest limit found in them wins. The v2
 * hierarchy is asked first, and v1 only if v2 held no readable limit file. Input that is absent or
 * malformed ends as "no limit" rather than as an error.
 */
#include "lib/async/limits.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

namespace ferni::lib::async {
namespace {

// 4 MiB; a file that grows past this while being read is treated as unreadable.
constexpr std::size_t kMaxFileSize = 4 << 20;
// cgroup v1 reports "no limit" as a huge page-aligned number.
constexpr uint64_t kUnlimitedMemory = uint64_t{1} << 62;

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[4096];
  // The last read usually fails because it is short, yet gcount() still tells how much arrived. A
  // 5000-byte file comes as 4096 bytes and then 904, and without the second test that tail would
  // be lost.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxFileSize) return std::nullopt;
  }
  return data;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The pieces are views into s, so the text behind it must outlive them. Empty pieces are kept:
// "a,,b" gives three, and an empty input gives one empty piece, not none.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  s = Trim(s);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be a number that fits T: "12x", an empty string and an overflowing
  // value all give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash. "\040" gives 0, then 4, then 32, which is a
    // space; a backslash without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        else v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where
  std::string fstype;
  std::vector<std::string> options;  // super options
};

std::vector<Mount> ParseMountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for (std::string_view line : Split(text, '\n')) {
    // The number of optional fields before " - " varies, so the line is cut there and each half is
    // indexed from its own start.
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> head = Split(line.substr(0, dash), ' ');
    std::vector<std::string_view> tail = Split(line.substr(dash + 3), ' ');
    // Fields 3 and 4 of the head are the root and the mount point; fields 0 and 2 of the tail are
    // the type and the super options. Shorter lines are skipped, including the empty piece after
    // the final newline.
    if (head.size() < 5 || tail.size() < 3) continue;
    Mount m{Unescape(head[3]), Unescape(head[4]), std::string(tail[0]), {}};
    for (std::string_view opt : Split(tail[2], ',')) m.options.emplace_back(opt);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

struct Membership {
  std::vector<std::string> controllers;  // empty for the unified (v2) hierarchy
  std::string path;
};

std::vector<Membership> ParseProcCgroup(std::string_view text) {
  std::vector<Membership> out;
  for (std::string_view line : Split(text, '\n')) {
    std::size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path may itself contain colons.
    std::size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    Membership m;
    std::string_view list = line.substr(a + 1, b - a - 1);
    // Split() would turn an empty list into one empty name, and UnifiedDirs() would then no longer
    // recognise the v2 entry by its empty controllers.
    if (!list.empty())
      for (std::string_view c : Split(list, ',')) m.controllers.emplace_back(c);
    m.path = std::string(line.substr(b + 1));
    out.push_back(std::move(m));
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  for (const std::string& e : v)
    if (e == s) return true;
  return false;
}

// A limit read from one cgroup directory: found tells whether the files were
// there at all, limit is none when they say "unlimited".
template <class T>
struct Reading {
  bool found = false;
  std::optional<T> limit;
};

// The cgroup directories of the process in one hierarchy, its own first and
// then each parent up to the mount point: a limit set higher up binds too.
std::vector<std::string> CgroupDirs(const std::string& fs_root, const Mount& mount, const std::string& path) {
  // rel is the cgroup path as seen below the mount point. With mount root "/kube", the path
  // "/kube/pod1" becomes "/pod1"; a path that doesn't begin with the mount root leaves rel empty,
  // so only the mount point is read.
  std::string rel;
  if (mount.root == "/") rel = path;
  else if (path.compare(0, mount.root.size(), mount.root) == 0) rel = path.substr(mount.root.size());
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::vector<std::string> dirs;
  for (;;) {
    dirs.push_back(fs_root + mount.point + rel);
    if (rel.empty()) return dirs;
    // Drops the last component: "/a/b" becomes "/a" and then empty, which yields the mount point
    // as the last directory.
    rel.resize(rel.rfind('/'));
  }
}

// Takes the minimum over the directories that had files. An unlimited directory sets found but
// leaves limit alone, so "max" below a parent with 0.5 gives 0.5, while "max" everywhere gives
// found without a limit.
template <class T, class ReadDir>
Reading<T> Tightest(const std::vector<std::string>& dirs, ReadDir read_dir) {
  Reading<T> out;
  for (const std::string& dir : dirs) {
    Reading<T> r = read_dir(dir);
    if (!r.found) continue;
    out.found = true;
    if (r.limit && (!out.limit || *r.limit < *out.limit)) out.limit = r.limit;
  }
  return out;
}

struct Hierarchies {
  std::string fs_root;
  std::vector<Mount> mounts;
  std::vector<Membership> memberships;

  explicit Hierarchies(std::string root) : fs_root(std::move(root)) {
    // A file that can't be read leaves its list empty; the lookups below then return no
    // directories and the result is "not found".
    if (auto t = ReadSmallFile(fs_root + "/proc/self/mountinfo")) mounts = ParseMountinfo(*t);
    if (auto t = ReadSmallFile(fs_root + "/proc/self/cgroup")) memberships = ParseProcCgroup(*t);
  }

  std::vector<std::string> UnifiedDirs() const {
    for (const Membership& m : memberships) {
      if (!m.controllers.empty()) continue;
      for (const Mount& mount : mounts)
        if (mount.fstype == "cgroup2") return CgroupDirs(fs_root, mount, m.path);
    }
    return {};
  }

  // The mount is matched by its super options, not by its directory name, so a combined
  // "cpu,cpuacct" mount is found for "cpu".
  std::vector<std::string> V1Dirs(std::string_view controller) const {
    for (const Membership& m : memberships) {
      if (!Contains(m.controllers, controller)) continue;
      for (const Mount& mount : mounts)
        if (mount.fstype == "cgroup" && Contains(mount.options, controller))
          return CgroupDirs(fs_root, mount, m.path);
    }
    return {};
  }
};

Reading<double> CpuV2(const std::string& dir) {
  auto text = ReadSmallFile(dir + "/cpu.max");
  if (!text) return {};
  std::vector<std::string_view> f = Split(Trim(*text), ' ');
  if (f.size() != 2) return {};
  auto period = ParseNumber<uint64_t>(f[1]);
  // The period is checked before "max" is considered, so a line with a bad period counts as not
  // found even when the quota says "max". Zero is refused because it is the divisor below.
  if (!period || *period == 0) return {};
  if (f[0] == "max") return {true, std::nullopt};
  auto quota = ParseNumber<uint64_t>(f[0]);
  if (!quota) return {};
  // "150000 100000" gives 1.5 processors.
  return {true, static_cast<double>(*quota) / static_cast<double>(*period)};
}

Reading<double> CpuV1(const std::string& dir) {
  auto quota_text = ReadSmallFile(dir + "/cpu.cfs_quota_us");
  auto period_text = ReadSmallFile(dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return {};
  // Parsed as signed, because v1 writes -1 for "no quota".
  auto quota = ParseNumber<int64_t>(*quota_text);
  auto period = ParseNumber<int64_t>(*period_text);
  if (!quota || !period || *period <= 0) return {};
  if (*quota < 0) return {true, std::nullopt};
  return {true, static_cast<double>(*quota) / static_cast<double>(*period)};
}

Reading<uint64_t> MemoryV2(const std::string& dir) {
  auto text = ReadSmallFile(dir + "/memory.max");
  if (!text) return {};
  if (Trim(*text) == "max") return {true, std::nullopt};
  auto limit = ParseNumber<uint64_t>(*text);
  if (!limit) return {};
  return {true, *limit};
}

Reading<uint64_t> MemoryV1(const std::string& dir) {
  auto text = ReadSmallFile(dir + "/memory.limit_in_bytes");
  if (!text) return {};
  auto limit = ParseNumber<uint64_t>(*text);
  if (!limit) return {};
  // For example 9223372036854771712 lies above 2^62 and so means unlimited.
  if (*limit >= kUnlimitedMemory) return {true, std::nullopt};
  return {true, *limit};
}

template <class T, class V2, class V1>
std::optional<T> ReadLimit(const std::string& fs_root, std::string_view v1_controller, V2 v2, V1 v1) {
  Hierarchies h(fs_root);
  // A hybrid setup mounts both; the unified hierarchy counts only when it
  // actually holds the controller's files.
  Reading<T> unified = Tightest<T>(h.UnifiedDirs(), v2);
  // A v2 reading of "unlimited" is an answer too and ends the search here; v1 is not consulted.
  if (unified.found) return unified.limit;
  return Tightest<T>(h.V1Dirs(v1_controller), v1).limit;
}

}  // namespace

std::optional<double> CpuQuotaIn(const std::string& root) { return ReadLimit<double>(root, "cpu", CpuV2, CpuV1); }

std::optional<uint64_t> MemoryLimitIn(const std::string& root) {
  return ReadLimit<uint64_t>(root, "memory", MemoryV2, MemoryV1);
}

std::optional<double> CpuQuota() { return CpuQuotaIn(""); }
std::optional<uint64_t> MemoryLimit() { return MemoryLimitIn(""); }

int UsableCpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  // Reached when the affinity call fails. hardware_concurrency() may return 0, which the last line
  // turns into 1.
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (auto quota = CpuQuota()) {
    // Rounded up, so a quota of 1.5 allows 2 and 0.5 allows 1. A quota above the processor count
    // changes nothing.
    int limit = static_cast<int>(std::ceil(*quota));
    if (limit < cpus) cpus = limit;
  }
  return cpus < 1 ? 1 : cpus;
}

}  // namespace ferni::lib::async
