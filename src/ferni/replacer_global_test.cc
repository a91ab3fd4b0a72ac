/*
 * Checks the env., system. and time.now families through Replacer, mostly against values the test
 * controls. EnvVar sets or removes a variable for a scope, and ScopedTZ with a ManualClock fixes
 * zone and time, so that exact texts can be compared. Environment, zone and default clock are
 * shared by the whole process, which is why these changes are tied to scopes. Some tests keep one
 * Replacer across a change to show that it remembers no earlier answer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "ferni/replacer.h"
#include "lib/time/clock.h"
#include "lib/time/scoped_tz_for_test.h"

namespace ferni {
namespace {

constexpr const char* kVar = "FERNI_REPLACER_TEST_VAR";

// A null value removes the variable. The destructor removes it too and does not bring back an
// earlier value, so use names that nothing else needs. The name is kept as a pointer and must
// outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(GlobalPlaceholdersTest, Environment) {
  Replacer repl;
  {
    EnvVar var(kVar, "value");
    EXPECT_EQ(repl.ReplaceAll("[{env.FERNI_REPLACER_TEST_VAR}]", ""), "[value]");
  }
  EnvVar unset(kVar, nullptr);
  // Unset is known and empty.
  auto v = repl.Get("env.FERNI_REPLACER_TEST_VAR");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(ToString(*v), "");
  // Even ReplaceKnown puts the replacement for empty values here, since an unset variable counts
  // as known; an unknown name would have stayed as written.
  EXPECT_EQ(repl.ReplaceKnown("{env.FERNI_REPLACER_TEST_VAR}", "x"), "x");
  auto r = repl.ReplaceOrErr("{env.FERNI_REPLACER_TEST_VAR}", true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "evaluated placeholder {env.FERNI_REPLACER_TEST_VAR} is empty");
  // A NUL names no variable (rather than a shorter one).
  EnvVar shorter("FERNI", "wrong");
  // The 11 bytes are "env.", "FERNI", the NUL and "X". Passed on to getenv, the name would end at
  // the NUL and find "wrong".
  EXPECT_EQ(repl.GetString(std::string_view("env.FERNI\0X", 11)).value(), "");
}

TEST(GlobalPlaceholdersTest, EnvironmentIsReadAtEachLookup) {
  Replacer repl;
  EnvVar a(kVar, "one");
  EXPECT_EQ(repl.GetString("env.FERNI_REPLACER_TEST_VAR").value(), "one");
  EnvVar b(kVar, "two");
  EXPECT_EQ(repl.GetString("env.FERNI_REPLACER_TEST_VAR").value(), "two");
}

TEST(GlobalPlaceholdersTest, GlobalsComeBeforeStaticValues) {
  EnvVar var(kVar, "from-env");
  Replacer full;
  full.Set("env.FERNI_REPLACER_TEST_VAR", "static");
  EXPECT_EQ(full.ReplaceAll("{env.FERNI_REPLACER_TEST_VAR}", ""), "from-env");
  Replacer empty(kEmptyReplacer);
  // A replacer made with kEmptyReplacer has no global families, so the name stays as written until
  // Set gives it a value.
  EXPECT_EQ(empty.ReplaceKnown("{env.FERNI_REPLACER_TEST_VAR}", ""), "{env.FERNI_REPLACER_TEST_VAR}");
  empty.Set("env.FERNI_REPLACER_TEST_VAR", "static");
  EXPECT_EQ(empty.ReplaceAll("{env.FERNI_REPLACER_TEST_VAR}", ""), "static");
}

TEST(GlobalPlaceholdersTest, System) {
  // Zeroed, and one byte is withheld from gethostname, so the name is terminated even when it
  // fills the buffer.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  char wd[PATH_MAX];
  ASSERT_NE(getcwd(wd, sizeof wd), nullptr);
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  // On other architectures the expected name is not known here and the check is skipped.
  const char* arch = nullptr;
#endif

  Replacer repl;
  EXPECT_EQ(repl.GetString("system.hostname").value(), host);
  EXPECT_EQ(repl.GetString("system.slash").value(), "/");
  EXPECT_EQ(repl.GetString("system.os").value(), "linux");
  if (arch) {
    EXPECT_EQ(repl.GetString("system.arch").value(), arch);
  }
  EXPECT_EQ(repl.GetString("system.wd").value(), wd);
  // Near misses: "system" lacks the dot, "system." has an empty key, and "sys.os" shares the first
  // letter but not the prefix.
  for (const char* unknown : {"system.other", "system", "system.", "systemx.os", "sys.os"}) {
    EXPECT_FALSE(repl.Get(unknown).has_value()) << unknown;
  }
}

TEST(GlobalPlaceholdersTest, TimeForms) {
  // A zone away from UTC shows which forms are local: http gives 12:34:56 GMT, common_log and
  // rfc3339 give 14:34:56 at +0200.
  lib::ScopedTZ tz(lib::kCentralEuropeTZ);
  // 2021-07-04 12:34:56.789 UTC, summer time in the zone (+0200).
  lib::ManualClock clock(lib::Time::FromUnixMilli(1625402096789));
  lib::ScopedDefaultClock use(clock);

  Replacer repl;
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"time.now.http", "Sun, 04 Jul 2021 12:34:56 GMT"},
      {"time.now.common_log", "04/Jul/2021:14:34:56 +0200"},
      {"time.now.year", "2021"},
      {"time.now.unix", "1625402096"},
      {"time.now.unix_ms", "1625402096789"},
      {"time.now.rfc3339", "2021-07-04T14:34:56+02:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(repl.GetString(c.name).value_or("<unknown>"), c.want) << c.name;

  auto now = repl.Get("time.now");
  ASSERT_TRUE(now.has_value());
  ASSERT_EQ(now->kind(), PlaceholderValue::Kind::kTime);
  EXPECT_EQ(now->time(), clock.Now());
  EXPECT_EQ(now->time().ZoneOffset(), 7200);
  EXPECT_TRUE(now->monotonic().has_value());
  // Compared up to "m=+" because the digits after it come from the real monotonic clock and differ
  // from run to run.
  EXPECT_TRUE(ToString(*now).starts_with("2021-07-04 14:34:56.789 +0200 CEST m=+")) << ToString(*now);

  // The forms are matched exactly, case included, so "HTTP" is unknown although "http" is not.
  for (const char* unknown : {"time.now.other", "time.nowx", "time.now.", "time", "time.now.HTTP"}) {
    EXPECT_FALSE(repl.Get(unknown).has_value()) << unknown;
  }
}

TEST(GlobalPlaceholdersTest, TimeIsReadAtEachLookup) {
  lib::ManualClock clock(lib::Time::FromUnix(100));
  lib::ScopedDefaultClock use(clock);
  Replacer repl;
  EXPECT_EQ(repl.GetString("time.now.unix").value(), "100");
  // The duration is in nanoseconds: two seconds take the clock from 100 to 102.
  clock.Advance(lib::Duration(2'000'000'000));
  EXPECT_EQ(repl.ReplaceAll("{time.now.unix}", ""), "102");
}

// With a zero offset the zone is written as Z, not as +00:00.
TEST(GlobalPlaceholdersTest, UTCShowsZ) {
  lib::ScopedTZ tz("UTC0");
  lib::ManualClock clock(lib::Time::FromUnix(0));
  lib::ScopedDefaultClock use(clock);
  EXPECT_EQ(Replacer().GetString("time.now.rfc3339").value(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ferni
