/*
 * Checks versionFrom and BuildInfoText on hand-made build records, and Version and ReadBuildInfo
 * on the record of the test program itself. Two builders make the inputs, one for each source a
 * version can come from: the core module or the source revision. The text record is compared
 * whole, byte for byte.
 */
#include "ferni/build_info.h"

#include <gtest/gtest.h>

namespace ferni {
namespace {

BuildInfo withCore(std::string version, std::string sum = "", std::shared_ptr<BuildModule> replace = nullptr) {
  BuildInfo info;
  // The main module is another program, so the core module has to be found among the dependencies,
  // and the main module's "(devel)" must not reach the results.
  info.path = "example/cmd/server";
  info.main = {"example/cmd/server", "(devel)", "", nullptr};
  info.deps.push_back({"ferni", std::move(version), std::move(sum), std::move(replace)});
  return info;
}

BuildInfo withVcs(std::string revision, std::string time, std::string modified) {
  BuildInfo info;
  // Ferni is neither the main module nor a dependency here, which is what makes versionFrom turn
  // to the vcs settings.
  info.main = {"example/cmd/server", "(devel)", "", nullptr};
  info.settings = {{"vcs.revision", std::move(revision)}, {"vcs.time", std::move(time)},
                   {"vcs.modified", std::move(modified)}};
  return info;
}

TEST(Version, FromBuildInformation) {
  const std::string rev = "0123abcd0123abcd0123abcd0123abcd0123abcd";
  struct Case {
    std::string name;
    std::optional<BuildInfo> info;
    std::string override_text;
    std::string simple, full;
  };
  // The time "garbage" fails to parse and counts as the zero time: the full text shows 01 Jan 01
  // and the simple one has no date. Of the modified values only "true" adds a mark, so "maybe"
  // adds none.
  const Case cases[] = {
      {"no build info", std::nullopt, "", "unknown", "unknown"},
      {"no build info, override", std::nullopt, "custom", "custom", "custom"},
      {"core module with checksum", withCore("v2.0.0", "h1:abc="), "", "v2.0.0", "v2.0.0 h1:abc="},
      {"core replaced by a path", withCore("v2.0.0", "h1:abc=", std::make_shared<BuildModule>(BuildModule{"../fork"})),
       "", "v2.0.0", "v2.0.0 h1:abc= => ../fork"},
      {"core replaced by a version",
       withCore("v2.0.0", "", std::make_shared<BuildModule>(BuildModule{"example/fork", "v2.1.0", "h1:def=", nullptr})),
       "", "v2.1.0_custom", "v2.0.0 => example/fork@v2.1.0 h1:def="},
      {"override goes before the full version", withCore("v2.0.0"), "acme-1", "v2.0.0", "acme-1 v2.0.0"},
      {"devel core version", withCore("(devel)"), "", "unknown", "(devel)"},
      {"hex revision, time, modified", withVcs(rev, "2024-03-05T10:20:30Z", "true"), "", "0123abcd-20240305",
       rev + "+modified (05 Mar 24 10:20 UTC)"},
      {"unmodified", withVcs(rev, "2024-03-05T10:20:30Z", "false"), "", "0123abcd-20240305",
       rev + " (05 Mar 24 10:20 UTC)"},
      {"non-hex revision is kept whole", withVcs("r1234567890", "2024-03-05T10:20:30Z", ""), "",
       "r1234567890-20240305", "r1234567890 (05 Mar 24 10:20 UTC)"},
      {"odd number of hex digits is kept whole", withVcs("abcdef012", "", ""), "", "abcdef012",
       "abcdef012 (01 Jan 01 00:00 UTC)"},
      {"short hex revision", withVcs("abcd", "garbage", "maybe"), "", "abcd", "abcd (01 Jan 01 00:00 UTC)"},
      {"nothing known", withVcs("", "", ""), "", "unknown", "unknown"},
      {"nothing known, override", withVcs("", "", ""), "custom", "custom", "custom"},
  };
  for (const Case& c : cases) {
    // A case without a record passes null, which takes another path than a record with nothing
    // known, though both end as "unknown".
    VersionTexts v = versionFrom(c.info ? &*c.info : nullptr, c.override_text);
    EXPECT_EQ(v.simple, c.simple) << c.name;
    EXPECT_EQ(v.full, c.full) << c.name;
  }
}

TEST(Version, RecordedBuild) {
  const BuildInfo* info = ReadBuildInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->main.path, "ferni");
  ASSERT_FALSE(info->main.version.empty());
  // The leading v also rules out "(devel)", which versionFrom would replace in the simple text,
  // breaking the comparison with the recorded version below.
  EXPECT_EQ(info->main.version[0], 'v');
  EXPECT_FALSE(info->toolchain.empty());
  std::vector<std::string> deps;
  for (const BuildModule& d : info->deps) {
    EXPECT_FALSE(d.version.empty()) << d.path;
    deps.push_back(d.path);
  }
  for (const char* lib : {"boost", "fmt", "openssl", "zlib"})
    EXPECT_NE(std::find(deps.begin(), deps.end(), lib), deps.end()) << lib;
  EXPECT_FALSE(info->setting("build.type").empty());
  // A build outside a git checkout records no vcs settings, so the revision's length is checked
  // only when there are some.
  if (!info->setting("vcs").empty()) {
    EXPECT_EQ(info->setting("vcs.revision").size(), 40u);
  }

  // Ferni's own version stands, whatever the revision
  VersionTexts v = Version();
  EXPECT_EQ(v.simple, info->main.version);
  // An override shows in the full text alone, before the version and one space.
  EXPECT_EQ(v.full, VersionOverride().empty() ? info->main.version
                                              : std::string(VersionOverride()) + " " + info->main.version);
}

TEST(BuildInfoText, TabSeparatedRecord) {
  // The replacement has only a path: its line directly follows the one for ferni and ends in a
  // tab, because the version column is written even when empty.
  BuildInfo info = withCore("v2.0.0", "h1:abc=", std::make_shared<BuildModule>(BuildModule{"../fork"}));
  info.toolchain = "GNU 12.2.0";
  info.deps.push_back({"zlib", "1.2.13", "", nullptr});
  info.settings = {{"build.type", "Release"}, {"vcs.modified", "false"}};
  EXPECT_EQ(BuildInfoText(info),
            "toolchain\tGNU 12.2.0\n"
            "path\texample/cmd/server\n"
            "mod\texample/cmd/server\t(devel)\n"
            "dep\tferni\tv2.0.0\th1:abc=\n"
            "=>\t../fork\t\n"
            "dep\tzlib\t1.2.13\n"
            "build\tbuild.type=Release\n"
            "build\tvcs.modified=false\n");
}

}  // namespace
}  // namespace ferni
