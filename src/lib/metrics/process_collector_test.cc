/*
 * Runs the process collector against the live test process, through a pedantic registry, so that
 * each sample is also checked against its announced description. Exact values cannot be known, so
 * the tests use bounds and relations between values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "lib/metrics/process_collector.h"
#include "lib/metrics/registry.h"

namespace ferni::lib::metrics {
namespace {

// Keeps the first sample of each family; at(0) holds because Gather drops families without
// samples.
std::map<std::string, double> scrape(const Registry& reg) {
  std::vector<MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(fams));
  std::map<std::string, double> values;
  for (const MetricFamily& f : fams) values[f.name] = f.metrics.at(0).value;
  return values;
}

TEST(ProcessCollector, SaneValues) {
  Registry reg(true);
  reg.MustRegister(std::make_shared<ProcessCollector>());
  // Burn a little CPU so the counter has something to show.
  volatile double x = 0;
  for (int i = 0; i < 20'000'000; ++i) x = x + i;

  std::map<std::string, double> v = scrape(reg);
  // Checked first because operator[] below would insert 0 for a value that could not be read.
  ASSERT_EQ(v.size(), 7u);
  EXPECT_GT(v["process_cpu_seconds_total"], 0);
  EXPECT_GT(v["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  EXPECT_GE(v["process_max_fds"], v["process_open_fds"]);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600);

  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Both scrapes bear the same cost in descriptors of their own, so the difference is just the one
  // opened here.
  EXPECT_EQ(scrape(reg)["process_open_fds"], v["process_open_fds"] + 1);
  close(fd);
}

}  // namespace
}  // namespace ferni::lib::metrics
