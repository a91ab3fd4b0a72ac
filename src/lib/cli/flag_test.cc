/*
 * Exercises FlagSet from the outside: parsing, typed reads, name normalization, usage layout and
 * the aborts on duplicate definitions. The two table-driven tests build a new FlagSet for each
 * case, fill it through define, parse one argument list and compare the outcome, so no case sees
 * values left by another. Because changed walks the flags in definition order, the order of the
 * calls in define is part of the expected strings.
 */
#include "lib/cli/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"

namespace ferni::lib::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A flag set like a typical command's.
void define(FlagSet& fs) {
  // One flag of each FlagType at least. Moving a line here reorders the expected text of every
  // case that sets several flags.
  fs.String("config", 'c', "", "Configuration file").completeAsPath();
  fs.String("adapter", 'a', "voviridod", "Name of config adapter");
  fs.Bool("watch", 'w', false, "Watch");
  fs.Bool("pretty", 'p', false, "Pretty");
  // Starts true, so that --force=false shows a boolean being switched off and not merely left
  // alone.
  fs.Bool("force", 0, true, "Force");
  fs.Int("count", 'n', 3, "Count");
  fs.Duration("timeout", 't', "", "Timeout");
  fs.StringList("envfile", 0, {"default.env"}, "Environment file(s) to load");
  fs.StringArray("header", 'H', {}, "Header");
}

// The flags' values after parsing, as "name=value" for the changed ones.
std::string changed(const FlagSet& fs) {
  // Selection goes by changed(), not by comparing with the default: --watch=false is listed as
  // watch=false although false is the default, while an untouched count=3 is left out.
  std::vector<std::string> out;
  for (const auto& f : fs.flags())
    if (f->changed()) out.push_back(f->name() + "=" + f->valueText());
  return Join(out, " ");
}

TEST(FlagSetTest, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    std::string flags;
    std::vector<std::string> positional;
  };
  // In -wpcx, w and p take no value, so parsing moves on to c, which takes the rest of the group
  // and yields config=x; in -wpc x nothing is left after c, so the next argument is used. An
  // equals sign right after a shorthand is dropped. List values are shown with quotes around an
  // element that holds a comma, which tells the two elements of "x,y",z from three.
  const Case cases[] = {
      {{"--config=a.json"}, "config=a.json", {}},
      {{"--config", "a.json"}, "config=a.json", {}},
      {{"--config", "-"}, "config=-", {}},  // a value may start with a dash
      {{"--config="}, "config=", {}},
      {{"-c", "a.json"}, "config=a.json", {}},
      {{"-ca.json"}, "config=a.json", {}},
      {{"-c=a.json"}, "config=a.json", {}},
      {{"-wp"}, "watch=true pretty=true", {}},
      {{"-wpc", "x"}, "config=x watch=true pretty=true", {}},
      {{"-wpcx"}, "config=x watch=true pretty=true", {}},
      {{"--watch=false", "-p=0"}, "watch=false pretty=false", {}},
      {{"--force=false"}, "force=false", {}},
      {{"-n", "0x10"}, "count=16", {}},
      {{"--count=-7"}, "count=-7", {}},
      {{"--timeout", "1h30m"}, "timeout=1h30m", {}},
      {{"-t2d"}, "timeout=2d", {}},
      {{"--envfile", "a.env,b.env", "--envfile", "c.env"}, "envfile=[a.env,b.env,c.env]", {}},
      {{"--envfile", "\"x,y\",z"}, "envfile=[\"x,y\",z]", {}},
      {{"-H", "A: 1,2", "--header=B: 3"}, "header=[\"A: 1,2\",B: 3]", {}},
      {{"file", "-w", "other"}, "watch=true", {"file", "other"}},
      {{"-"}, "", {"-"}},
      {{"-w", "--", "-c", "--x"}, "watch=true", {"-c", "--x"}},
  };
  for (const Case& c : cases) {
    FlagSet fs;
    define(fs);
    // An Error tests true when it holds a failure, so success is the false case here. ASSERT
    // leaves the whole test, and the streamed arguments tell which case stopped it.
    ASSERT_FALSE(fs.parse(c.args)) << Join(c.args, " ");
    EXPECT_EQ(changed(fs), c.flags) << Join(c.args, " ");
    EXPECT_EQ(fs.args(), c.positional) << Join(c.args, " ");
  }
}

TEST(FlagSetTest, ReportsBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Shorthand errors name the letter and the whole group it came from, as in -wc, where w is fine
  // but nothing follows for c. Long-flag errors give the name without its value, so --nope=1
  // reports --nope.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: \"x\" in -x"},
      {{"-wx"}, "unknown shorthand flag: \"x\" in -wx"},
      {{"-wc"}, "flag needs an argument: \"c\" in -wc"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: \"c\" in -c"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--count", "ten"},
       "invalid argument \"ten\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {{"--watch=maybe"},
       "invalid argument \"maybe\" for \"-w, --watch\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"--timeout=soon"}, "invalid argument \"soon\" for \"-t, --timeout\" flag: "},
      {{"--envfile", "\"open"}, "invalid argument \"\\\"open\" for \"--envfile\" flag: unterminated quote"},
  };
  for (const Case& c : cases) {
    FlagSet fs;
    define(fs);
    Error err = fs.parse(c.args);
    ASSERT_TRUE(err) << Join(c.args, " ");
    // A substring match lets the timeout case stop after the flag's name, leaving the wording of
    // the duration error open.
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
}

TEST(FlagSetTest, DefaultsTypedReadsAndReparse) {
  FlagSet fs;
  define(fs);
  // The temporary vector dies at the end of this statement; the reads below work because the set
  // keeps its values in strings of its own.
  ASSERT_FALSE(fs.parse(std::vector<std::string>{"--watch", "--envfile=x.env"}));
  EXPECT_EQ(fs.getString("adapter").value(), "voviridod");
  EXPECT_TRUE(fs.getBool("watch").value());
  EXPECT_TRUE(fs.getBool("force").value());
  EXPECT_EQ(fs.getInt("count").value(), 3);
  // Only x.env remains, since the first occurrence of a list flag replaces default.env instead of
  // adding to it.
  EXPECT_THAT(fs.getStringList("envfile").value(), ElementsAre("x.env"));
  EXPECT_EQ(fs.getString("nope").error().message(), "flag accessed but not defined: nope");
  EXPECT_EQ(fs.getBool("config").error().message(), "trying to get bool value of flag of type string");

  // A second parse starts from the defaults again.
  ASSERT_FALSE(fs.parse(std::vector<std::string>{}));
  EXPECT_FALSE(fs.getBool("watch").value());
  // The earlier parse had overwritten this list, so getting default.env back shows that list
  // values are reset along with the changed mark.
  EXPECT_THAT(fs.getStringList("envfile").value(), ElementsAre("default.env"));
  EXPECT_FALSE(fs.lookup("watch")->changed());
}

TEST(FlagSetTest, NormalizesNames) {
  FlagSet fs;
  // Defined before the normalizer is installed, to check that setNormalizeFunc renames existing
  // flags; dry_run below covers one defined afterwards.
  fs.String("skip_standard", 's', "", "");
  fs.setNormalizeFunc([](std::string_view n) { return ReplaceAll(n, "_", "-"); });
  EXPECT_EQ(fs.flags()[0]->name(), "skip-standard");
  fs.Bool("dry_run", 0, false, "");
  // Each flag is given in one spelling and read back in the other, so both parsing and lookup have
  // to normalize.
  ASSERT_FALSE(fs.parse(std::vector<std::string>{"--skip_standard=a", "--dry-run"}));
  EXPECT_EQ(fs.lookup("skip-standard")->valueText(), "a");
  EXPECT_TRUE(fs.getBool("dry_run").value());
}

TEST(FlagSetTest, UsageLinesAlignAndShowDefaults) {
  FlagSet fs;
  fs.String("config", 'c', "", "Configuration file");
  fs.String("adapter", 0, "voviridod", "Name of config adapter");
  fs.Bool("help", 'h', false, "help for adapt");
  fs.StringList("envfile", 0, {}, "Environment file(s) to load");
  // The help column starts three spaces after the widest left-hand text, here "--envfile strings"
  // with its indent. The false boolean and the empty list get no default note, and a string
  // default is quoted.
  EXPECT_EQ(FlagUsages(fs),
            "  -c, --config string     Configuration file\n"
            "      --adapter string    Name of config adapter (default \"voviridod\")\n"
            "  -h, --help              help for adapt\n"
            "      --envfile strings   Environment file(s) to load\n");
}

TEST(FlagSetDeathTest, DuplicateDefinitionsAbort) {
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to standard error before it dies.
  EXPECT_DEATH(
      {
        FlagSet fs;
        fs.Bool("x", 0, false, "");
        fs.Bool("x", 0, false, "");
      },
      "flag redefined: x");
  // The names differ here, so only the shared shorthand can cause the abort.
  EXPECT_DEATH(
      {
        FlagSet fs;
        fs.Bool("x", 'a', false, "");
        fs.Bool("y", 'a', false, "");
      },
      "already used for x");
}

}  // namespace
}  // namespace ferni::lib::cli
