/*
 * Exercises the registry at both of its stages: conflicts found while registering, and the
 * filtering and ordering done while gathering. Counters and vectors serve where description and
 * samples agree. FixedCollector lets them disagree, which is what the gathering checks are there
 * to catch. An Error converts to true when something failed, so EXPECT_FALSE around a call means
 * that it succeeded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/metrics/build_info_collector.h"
#include "lib/metrics/registry.h"
#include "lib/metrics/vec.h"

namespace ferni::lib::metrics {
namespace {

using ::testing::HasSubstr;

// Announces one description and collects whatever samples it is given.
class FixedCollector final : public Collector {
 public:
  // A null description announces nothing, which makes this an unchecked collector to the registry.
  FixedCollector(DescPtr announced, std::vector<Metric> samples)
      : announced_(std::move(announced)), samples_(std::move(samples)) {}
  void Describe(std::vector<DescPtr>& out) const override {
    if (announced_) out.push_back(announced_);
  }
  // Copies the samples, so that repeated gatherings see the same set.
  void Collect(std::vector<Metric>& out) const override { out.insert(out.end(), samples_.begin(), samples_.end()); }

 private:
  DescPtr announced_;
  std::vector<Metric> samples_;
};

DescPtr makeDesc(std::string name, std::vector<std::string> labels = {}, std::string help = "h") {
  return std::make_shared<const Desc>(std::move(name), std::move(help), std::move(labels), Labels{});
}

// Every step builds on what the earlier ones left registered, so their order matters.
TEST(Registry, RegistrationConflicts) {
  Registry reg;
  auto c = std::make_shared<Counter>(Opts{"", "", "a_total", "A.", {}});
  ASSERT_FALSE(reg.Register(c));
  // The description is a duplicate too; this message shows that the check on the whole collector
  // is reported first.
  EXPECT_EQ(reg.Register(c).message(), "duplicate metrics collector registration attempted");
  // Another object with the same description is the same collector to the registry.
  EXPECT_EQ(reg.Register(std::make_shared<Counter>(Opts{"", "", "a_total", "A.", {}})).message(),
            "duplicate metrics collector registration attempted");
  // The name is known, so the help mismatch is returned from inside the loop over descriptions,
  // before collector ids are compared.
  EXPECT_THAT(reg.Register(std::make_shared<Counter>(Opts{"", "", "a_total", "Other help.", {}})).message(),
              HasSubstr("different label names or a different help string"));
  // Same name, other constant label values: a separate series, fine.
  EXPECT_FALSE(reg.Register(std::make_shared<Counter>(Opts{"", "", "b_total", "B.", {{"x", "1"}}})));
  // Label name and help equal those of the first b_total, so the two share one shape and differ
  // only in the value of x.
  EXPECT_FALSE(reg.Register(std::make_shared<Counter>(Opts{"", "", "b_total", "B.", {{"x", "2"}}})));

  EXPECT_THAT(reg.Register(std::make_shared<Counter>(Opts{"", "", "bad-name", "", {}})).message(),
              HasSubstr("\"bad-name\" is not a valid metric name"));
  EXPECT_THAT(reg.Register(std::make_shared<CounterVec>(Opts{"", "", "c", "", {}},
                                                         std::vector<std::string>{"__reserved"}))
                  .message(),
              HasSubstr("\"__reserved\" is not a valid label name for metric \"c\""));
  // The name c can be tried again with other labels because the failed attempt above recorded
  // nothing.
  EXPECT_THAT(reg.Register(std::make_shared<CounterVec>(Opts{"", "", "c", "", {{"k", "v"}}},
                                                         std::vector<std::string>{"k"}))
                  .message(),
              HasSubstr("duplicate label names"));

  // The second call finds no id any more and gives false. Registering again works because name,
  // labels and help are still those the registry remembers for a_total.
  EXPECT_TRUE(reg.Unregister(*c));
  EXPECT_FALSE(reg.Unregister(*c));
  EXPECT_FALSE(reg.Register(c));
}

// Both orders are set up wrong on purpose: zeta is registered before alpha_build_info, and the
// children are made as b, c, a.
TEST(Registry, GatherSortsFamiliesAndSamples) {
  Registry reg;
  auto v = std::make_shared<GaugeVec>(Opts{"", "", "zeta", "Z.", {}}, std::vector<std::string>{"k"});
  for (const char* k : {"b", "c", "a"}) v->WithLabelValues(k).Set(1);
  reg.MustRegister(v);
  reg.MustRegister(std::make_shared<BuildInfoCollector>(Opts{"", "", "alpha_build_info", "Build.", {}},
                                                        Labels{{"version", "1.2"}}));
  // A vector without children contributes no family.
  reg.MustRegister(std::make_shared<CounterVec>(Opts{"", "", "empty_total", "E.", {}}, std::vector<std::string>{"k"}));
  std::vector<MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(fams));
  // Three collectors are registered but two families come out.
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "alpha_build_info");
  EXPECT_EQ(fams[0].metrics[0].labels, (std::vector<LabelPair>{{"version", "1.2"}}));
  EXPECT_EQ(fams[0].metrics[0].value, 1);
  ASSERT_EQ(fams[1].metrics.size(), 3u);
  // Expects "a", "b" and "c" for i = 0, 1 and 2.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fams[1].metrics[i].labels[0].value, std::string(1, char('a' + i)));
}

TEST(Registry, PedanticChecksSamplesAgainstDescriptions) {
  const DescPtr announced = makeDesc("announced", {"k"});
  const DescPtr other = makeDesc("sneaky");
  const std::string_view kv[] = {"v"};
  Metric unregistered = *MakeConstMetric(other, MetricType::kGauge, 1);
  Metric good = *MakeConstMetric(announced, MetricType::kGauge, 1, kv);
  // Keeps the announced description and changes only the label name. It is still valid and sorted,
  // so it gets past the general label checks and fails only the comparison with the description.
  Metric wrong_labels = good;
  wrong_labels.labels = {{"j", "v"}};

  struct Case {
    const char* name;
    std::vector<Metric> samples;
    const char* want;  // empty: no error
  };
  // Each failing case starts with the good sample, so exactly one family must survive. In the
  // unregistered case the family sneaky is created but stays empty, and is dropped.
  const Case cases[] = {
      {"registered", {good}, ""},
      {"unregistered", {good, unregistered}, "collected metric sneaky{} with unregistered descriptor"},
      {"labels", {good, wrong_labels}, "labels in collected metric announced{j=\"v\"} are inconsistent with descriptor"},
      {"duplicate", {good, good}, "announced{k=\"v\"} was collected before with the same name and label values"},
  };
  for (const Case& c : cases) {
    // A new registry for each case, as the same description could not be registered twice in one.
    Registry pedantic(true);
    pedantic.MustRegister(std::make_shared<FixedCollector>(announced, c.samples));
    std::vector<MetricFamily> fams;
    const Error err = pedantic.Gather(fams);
    if (*c.want == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.name;
      // The good sample still comes through.
      ASSERT_EQ(fams.size(), 1u) << c.name;
      EXPECT_EQ(fams[0].name, "announced") << c.name;
    }
  }
  // A lenient registry lets the unregistered sample through.
  Registry lenient;
  // The same mismatch as above, between what is announced and what is collected, passes without
  // the pedantic flag.
  lenient.MustRegister(std::make_shared<FixedCollector>(announced, std::vector<Metric>{unregistered}));
  std::vector<MetricFamily> fams;
  EXPECT_FALSE(lenient.Gather(fams));
}

// The two descriptions differ only in the value of x, so both register. The metric type is not
// part of a description, so the clash can only show up at gathering.
TEST(Registry, TypeAndHelpMismatchWithinFamily) {
  Registry reg;
  const DescPtr a = makeDesc("same", {}, "one");
  Labels l1{{"x", "1"}}, l2{{"x", "2"}};
  auto d1 = std::make_shared<const Desc>("same", "one", std::vector<std::string>{}, l1);
  auto d2 = std::make_shared<const Desc>("same", "one", std::vector<std::string>{}, l2);
  reg.MustRegister(std::make_shared<FixedCollector>(d1, std::vector<Metric>{*MakeConstMetric(d1, MetricType::kGauge, 1)}));
  reg.MustRegister(
      std::make_shared<FixedCollector>(d2, std::vector<Metric>{*MakeConstMetric(d2, MetricType::kCounter, 1)}));
  std::vector<MetricFamily> fams;
  // The gauge was registered first and sets the family's type, so the counter is the one refused.
  EXPECT_THAT(reg.Gather(fams).message(), HasSubstr("collected metric same{x=\"2\"} should be a gauge"));
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run.
TEST(RegistryDeathTest, MustRegisterAborts) {
  Registry reg;
  auto c = std::make_shared<Counter>(Opts{"", "", "a_total", "A.", {}});
  reg.MustRegister(c);
  EXPECT_DEATH(reg.MustRegister(c), "duplicate metrics collector registration attempted");
}

}  // namespace
}  // namespace ferni::lib::metrics
