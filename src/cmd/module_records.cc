#include "cmd/module_records.h"

#include "ferni/build_info.h"
#include "ferni/modules.h"

namespace ferni::cmd {

lib::Result<ModuleLists> getModules() {
  const BuildInfo* info = ReadBuildInfo();
  if (!info) return lib::Error("no build info");
  // Every module is compiled from this source tree, so the main module
  // provides them all; modules of other packages would be told apart here.
  ModulePackage core{info->main.path, info->main.version,
                     info->main.replace ? info->main.replace->path : std::string()};
  ModuleLists lists;
  for (const std::string& id : Modules()) {
    Result<ModuleInfo> m = GetModule(id);
    if (!m) {
      lists.unknown.push_back({id, std::nullopt, m.error()});
      continue;
    }
    lists.standard.push_back({id, core, {}});
  }
  return lists;
}

}  // namespace ferni::cmd
