// What this executable was built from: Ferni's own version, the libraries it
// was built against, the build settings and the source revision, recorded at
// build time; and the version texts derived from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferni {

// The path under which Ferni's own module is recorded.
inline constexpr std::string_view kCoreModulePath = "ferni";

// One module of a build: a path with its version, an optional checksum and,
// when another source stands in for it, that replacement.
struct BuildModule {
  std::string path;
  std::string version;
  std::string sum;
  std::shared_ptr<BuildModule> replace;
};

struct BuildSetting {
  std::string key;
  std::string value;
};

struct BuildInfo {
  std::string toolchain;  // compiler and its version
  std::string path;       // the main package
  BuildModule main;
  std::vector<BuildModule> deps;
  std::vector<BuildSetting> settings;  // "vcs.revision", "vcs.time", "vcs.modified" among them

  // The value of a setting; empty when absent.
  std::string_view setting(std::string_view key) const;
};

// This executable's build information (never null: it is always recorded).
const BuildInfo* ReadBuildInfo();

// The text put before the full version; empty unless the build set one.
std::string_view VersionOverride();

struct VersionTexts {
  std::string simple;
  std::string full;
};
// The simple and the full version of this executable.
VersionTexts Version();
// The same, from given build information (none: nullptr) and override.
VersionTexts versionFrom(const BuildInfo* info, std::string_view override_text);

// The build record as tab-separated lines, each ending in a line feed: the
// toolchain, the main package, the main module, one line per dependency (a
// replaced one followed by its replacement) and one per build setting.
std::string BuildInfoText(const BuildInfo& info);

}  // namespace ferni
