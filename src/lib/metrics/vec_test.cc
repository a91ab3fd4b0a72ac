/*
 * Checks that a vector gives one child per tuple of label values, that updates from many threads
 * are not lost, and where histogram values fall. It also pins down which misuses return an error
 * and which abort the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/metrics/vec.h"

namespace ferni::lib::metrics {
namespace {

TEST(MetricVec, ChildrenOncePerTuple) {
  CounterVec v(Opts{"", "", "req_total", "R.", {{"server", "srv0"}}}, {"handler", "code"});
  Counter& a = v.WithLabelValues("static", "200");
  // Compares addresses: any string type with the same text must lead to the same child.
  EXPECT_EQ(&a, &v.WithLabelValues(std::string("static"), "200"));
  // The separator keeps ("ab","c") apart from ("a","bc").
  EXPECT_NE(&v.WithLabelValues("ab", "c"), &v.WithLabelValues("a", "bc"));
  a.Inc();
  a.Add(0.5);
  EXPECT_EQ(a.value(), 1.5);
  const Metric m = a.snapshot();
  // Labels come out sorted by name, with the constant one merged in, and not in the order they
  // were declared.
  EXPECT_EQ(m.labels, (std::vector<LabelPair>{{"code", "200"}, {"handler", "static"}, {"server", "srv0"}}));

  const std::string_view one[] = {"x"};
  EXPECT_THAT(v.GetMetricWithLabelValues(one).error().message(),
              ::testing::HasSubstr("expected 2 label values but got 1"));
  // The count is right, so this gets as far as the check of the values themselves.
  const std::string_view bad[] = {"x", "\xff"};
  EXPECT_THAT(v.GetMetricWithLabelValues(bad).error().message(), ::testing::HasSubstr("not valid UTF-8"));
}

TEST(MetricVec, ConcurrentIncIsExact) {
  CounterVec v(Opts{"", "", "n_total", "N.", {}}, {"k"});
  HistogramVec h(HistogramOpts{{"", "", "h", "H.", {}}, {1, 2}}, {"k"});
  Gauge g(Opts{"", "", "g", "G.", {}});
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Four threads use each key and all eight share "all", so making a child on first use is
      // contended as well.
      const std::string key = t % 2 ? "odd" : "even";
      for (int i = 0; i < kPerThread; ++i) {
        v.WithLabelValues(key).Inc();
        h.WithLabelValues("all").Observe(i % 3);
        g.Add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 8 / 2 * 20000 = 80000 for each key.
  EXPECT_EQ(v.WithLabelValues("odd").value(), kThreads / 2 * kPerThread);
  EXPECT_EQ(v.WithLabelValues("even").value(), kThreads / 2 * kPerThread);
  EXPECT_EQ(g.value(), kThreads * kPerThread);
  const Metric m = h.WithLabelValues("all").snapshot();
  EXPECT_EQ(m.count, uint64_t{kThreads} * kPerThread);
  ASSERT_EQ(m.buckets.size(), 2u);
  EXPECT_EQ(m.buckets[1].cumulative_count, m.count);  // 0, 1 and 2 are all <= 2
  // That is 19999 per thread and 159992 in total; sums of small whole numbers are exact in a
  // double, so equality is fair.
  EXPECT_EQ(m.sum, double(kThreads) * (kPerThread / 3 * 3 + 1));  // per thread: 6666*(0+1+2) + 0 + 1
}

TEST(Histogram, BucketEdges) {
  Histogram h(HistogramOpts{{"", "", "h", "H.", {}}, {1, 2, INFINITY}});
  // The value just above 1 and 2 itself join the second bucket, making 4. 3 and NaN are in neither
  // and show only in the total of 6.
  for (double v : {1.0, 1.0000001, 2.0, 3.0, -5.0, double(NAN)}) h.Observe(v);
  const Metric m = h.snapshot();
  ASSERT_EQ(m.buckets.size(), 2u);  // the trailing +Inf is implied
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);  // -5 and 1 (upper bounds are inclusive)
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);
  EXPECT_EQ(m.count, 6u);
}

TEST(MetricsDeathTest, ProgrammingErrorsAbort) {
  Counter c(Opts{"", "", "c_total", "C.", {}});
  EXPECT_DEATH(c.Add(-1), "counter cannot decrease in value");
  EXPECT_DEATH(Histogram(HistogramOpts{{"", "", "h", "H.", {}}, {2, 1}}), "histogram buckets must be in increasing order");
  // The name is reserved because the writers add an le label to each bucket themselves.
  EXPECT_DEATH(HistogramVec(HistogramOpts{{"", "", "h", "H.", {}}, {}}, {"le"}), "\"le\" is not allowed");
  CounterVec v(Opts{"", "", "v_total", "V.", {}}, {"a", "b"});
  // The same mistake is a returned error from GetMetricWithLabelValues.
  EXPECT_DEATH(v.WithLabelValues("only one"), "inconsistent label cardinality");
}

}  // namespace
}  // namespace ferni::lib::metrics
