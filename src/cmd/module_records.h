// Which registered modules are standard (built from Ferni's own sources) and
// which come from other packages, with the package that provides each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace ferni::cmd {

struct ModulePackage {
  std::string path;
  std::string version;
  std::string replace_path;  // set when the package was replaced by another source
};

struct ModuleRecord {
  std::string id;
  std::optional<ModulePackage> package;  // none when not known
  lib::Error err;                        // set for modules that could not be looked up
};

struct ModuleLists {
  std::vector<ModuleRecord> standard, non_standard, unknown;
};

// The registered modules in ID order, sorted into the three lists. Fails with
// "no build info" when the executable carries no build information.
lib::Result<ModuleLists> getModules();

}  // namespace ferni::cmd
