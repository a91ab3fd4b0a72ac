// The app "ferni.filesystems": loads file-system modules from the
// configuration and registers them by name in the configuration's file-system
// registry for as long as that configuration lives.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"

namespace ferni::fernifs {

// One file system to register.
struct ModuleEntry {
  std::string key;                      // JSON "name"
  lib::json::RawJSON file_system_raw;   // JSON "file_system": a "ferni.fs" module named by "backend"
  std::shared_ptr<const lib::fs::FS> file_system;  // the loaded module, absent without file_system_raw

  //   filesystem <name> <backend> [<backend's arguments and block>]
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d);
};
FERNI_JSON_FIELDS(ModuleEntry, (key, "name", omitempty),
                  (file_system_raw, "file_system", omitempty, module("ferni.fs", "backend")));

class Filesystems final : public Module, public Provisioner, public CleanerUpper, public App {
 public:
  std::vector<ModuleEntry> filesystems;  // JSON "filesystems", in registration order

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error Start() override;
  Error Stop() override;
  Error Cleanup() override;

 private:
  std::vector<std::function<void()>> defers_;  // one unregistration per entry
};
FERNI_JSON_FIELDS(Filesystems, (filesystems, "filesystems"));

// The Voviridod global option "filesystem": each occurrence adds one entry to
// the app, which the option's value (a std::shared_ptr<Module> holding the
// Filesystems) carries from one occurrence to the next.
Result<std::any> parseFilesystems(ferniconfig::voviridod::Dispenser& d, const std::any& existing);

}  // namespace ferni::fernifs
