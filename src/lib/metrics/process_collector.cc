/*
 * Reports CPU time, memory, descriptors, limits and start time of the current process, read afresh
 * from the Linux /proc files and getrlimit on each collection. Readers return an empty optional
 * when a source cannot be opened or parsed, and emitting skips such values, so a failure removes
 * the affected samples instead of reporting zeros or failing the scrape. Descriptions are built
 * once and are announced even when their sample is absent.
 */
#include "lib/metrics/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/base/strconv.h"

namespace ferni::lib::metrics {
namespace {

struct ProcStat {
  double cpu_seconds = 0;
  // Clock ticks since boot, not yet seconds; Collect converts it and adds the boot time.
  double start_ticks = 0;
  double vsize = 0;
  double rss_bytes = 0;
};

std::optional<std::string> readSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields of /proc/self/stat after the command name, which may itself hold
// blanks and parentheses, so parsing starts after its last ')'.
std::optional<ProcStat> readStat() {
  const std::optional<std::string> text = readSmallFile("/proc/self/stat");
  if (!text) return std::nullopt;
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  // Field 3 is the state; utime/stime are 14/15, starttime 22, vsize 23, rss 24.
  std::vector<std::string> f;
  // f[0] holds field 3, so 22 words reach field 24, and field 14 is f[11].
  for (std::string w; in >> w && f.size() < 22;) f.push_back(std::move(w));
  if (f.size() < 22) return std::nullopt;
  auto num = [&](int field) -> std::optional<double> {
    Result<uint64_t> v = ParseUint(f[field - 3]);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  const auto utime = num(14), stime = num(15), start = num(22), vsize = num(23), rss = num(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  // CPU times are in clock ticks and rss in pages: at 100 ticks a second, utime 250 and stime 50
  // give 3 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  return ProcStat{(*utime + *stime) / ticks, *start, *vsize, *rss * page};
}

// Boot time in Unix seconds, from the "btime" line of /proc/stat.
std::optional<double> bootTime() {
  const std::optional<std::string> text = readSmallFile("/proc/stat");
  if (!text) return std::nullopt;
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // Skips the seven characters matched, newline included. Without a closing newline end is npos,
  // and substr clamps the huge length to the end of the text.
  const size_t begin = at + 7;
  const size_t end = text->find('\n', begin);
  Result<uint64_t> v = ParseUint(std::string_view(*text).substr(begin, end - begin));
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

std::optional<double> openFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  // The dot test leaves out the . and .. entries; the other names are descriptor numbers. Entries
  // 0, 1, 2 and the stream's own 3 count as 4, so 3 is returned.
  double n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

std::optional<double> softLimit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0) return std::nullopt;
  // Unlimited reads as the largest 64-bit value.
  return static_cast<double>(static_cast<uint64_t>(lim.rlim_cur));
}

DescPtr desc(const std::string& ns, const char* name, const char* help) {
  return std::make_shared<const Desc>(BuildFQName(ns, "", name), help, std::vector<std::string>{}, Labels{});
}

// An error from the description, such as an invalid name built from ns, also leaves the sample
// out.
void emit(std::vector<Metric>& out, const DescPtr& d, MetricType type, std::optional<double> v) {
  if (!v) return;
  if (Result<Metric> m = MakeConstMetric(d, type, *v); m) out.push_back(std::move(*m));
}

}  // namespace

ProcessCollector::ProcessCollector(std::string ns)
    : cpu_total_(desc(ns, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")),
      open_fds_(desc(ns, "process_open_fds", "Number of open file descriptors.")),
      max_fds_(desc(ns, "process_max_fds", "Maximum number of open file descriptors.")),
      vsize_(desc(ns, "process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      max_vsize_(desc(ns, "process_virtual_memory_max_bytes",
                      "Maximum amount of virtual memory available in bytes.")),
      rss_(desc(ns, "process_resident_memory_bytes", "Resident memory size in bytes.")),
      start_time_(desc(ns, "process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.")) {}

void ProcessCollector::Describe(std::vector<DescPtr>& out) const {
  out.insert(out.end(), {cpu_total_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_});
}

void ProcessCollector::Collect(std::vector<Metric>& out) const {
  // CPU, memory and start time share one read, so they fail together; start time also needs the
  // boot time. Boot at 1000 and 500 ticks at 100 a second give 1005.
  if (const std::optional<ProcStat> st = readStat()) {
    emit(out, cpu_total_, MetricType::kCounter, st->cpu_seconds);
    emit(out, vsize_, MetricType::kGauge, st->vsize);
    emit(out, rss_, MetricType::kGauge, st->rss_bytes);
    if (const std::optional<double> boot = bootTime())
      emit(out, start_time_, MetricType::kGauge, *boot + st->start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
  }
  emit(out, open_fds_, MetricType::kGauge, openFds());
  emit(out, max_fds_, MetricType::kGauge, softLimit(RLIMIT_NOFILE));
  emit(out, max_vsize_, MetricType::kGauge, softLimit(RLIMIT_AS));
}

}  // namespace ferni::lib::metrics
