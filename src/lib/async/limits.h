// Resource limits of the process: the container's CPU quota and memory limit
// (cgroup v2, else v1) and the processors this process may run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ferni::lib::async {

// The CPU quota in processors (quota / period, e.g. 1.5), none when the
// process runs without one or it cannot be read.
std::optional<double> CpuQuota();
// The memory limit in bytes, none when unlimited or unknown.
std::optional<uint64_t> MemoryLimit();
// How many threads can run at once: the CPU affinity count, lowered to the
// quota rounded up; at least 1.
int UsableCpus();

// The same readings under another file-system root (for tests: a directory
// holding proc/self/{cgroup,mountinfo} and the cgroup files).
std::optional<double> CpuQuotaIn(const std::string& root);
std::optional<uint64_t> MemoryLimitIn(const std::string& root);

}  // namespace ferni::lib::async
