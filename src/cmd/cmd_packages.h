// upgrade, add-package and remove-package: the executable replaces itself
// by a build from the build-download service that holds the same plug-in
// packages, more of them or fewer, keeping a backup until the new build has
// shown that it runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "cmd/module_records.h"

namespace ferni::cmd {

// A plug-in package to ask the build service for.
struct PluginPackage {
  std::string version;  // empty: the service picks one
  std::string path;
  // The request form: the path, with "@" and the version when there is one.
  std::string String() const { return version.empty() ? path : path + "@" + version; }
};
// One entry per package path.
using PluginPackages = std::map<std::string, PluginPackage, std::less<>>;

struct ModuleArg {
  std::string path;
  std::string version;
};
// A "path" or "path@version" argument.
Result<ModuleArg> splitModule(std::string_view arg);

// The packages that provide the non-standard modules, at the versions this
// executable holds. A package that was replaced by another source cannot be
// asked for again.
Result<PluginPackages> getPluginPackages(const std::vector<ModuleRecord>& non_standard);

// The list edits of add-package and remove-package, argument by argument;
// the first bad argument fails and nothing is requested.
Error addPackages(PluginPackages& plugins, const std::vector<std::string>& args);
Error removePackages(PluginPackages& plugins, const std::vector<std::string>& args);

// The build request's query: "arch", "os" and one "p" per package,
// form-encoded with the keys in alphabetical order.
std::string buildQuery(const PluginPackages& plugins);

CommandResult cmdUpgrade(const Flags& flags);
CommandResult cmdAddPackage(const Flags& flags);
CommandResult cmdRemovePackage(const Flags& flags);

Command upgradeCommand();
Command addPackageCommand();
Command removePackageCommand();

}  // namespace ferni::cmd
