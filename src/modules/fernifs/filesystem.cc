#include "modules/fernifs/filesystem.h"

#include "ferni/context.h"
#include "ferni/filesystems.h"
#include "lib/base/format.h"
#include "lib/log/logger.h"

namespace ferni::fernifs {

FERNI_REGISTER_MODULE(Filesystems);

ModuleInfo Filesystems::FerniModule() const { return MakeModuleInfo<Filesystems>("ferni.filesystems"); }

Error Filesystems::Provision(Context& ctx) {
  const lib::log::Logger logger = ctx.Logger(this);
  const std::shared_ptr<FileSystemMap> registry = ctx.FileSystems();
  for (ModuleEntry& entry : filesystems) {
    if (!entry.file_system_raw.empty()) {
      Result<LoadedModules> loaded = ctx.LoadModule(entry, &ModuleEntry::file_system_raw);
      if (!loaded.ok()) return lib::Errorf("loading file system module: %v", loaded.error());
      std::shared_ptr<Module> module = std::move(loaded->one);
      const auto* fsys = dynamic_cast<const lib::fs::FS*>(module.get());
      if (fsys == nullptr) {
        return lib::Errorf("loading file system module: module %s is not a supported file system implementation",
                           GetModuleID(module.get()));
      }
      // Shares ownership of the module it is part of.
      entry.file_system = std::shared_ptr<const lib::fs::FS>(std::move(module), fsys);
    }
    logger.Debug("registering fs", lib::log::String("fs", entry.key));
    registry->Register(entry.key, entry.file_system);
    defers_.push_back([logger, registry, key = entry.key] {
      logger.Debug("unregistering fs", lib::log::String("fs", key));
      registry->Unregister(key);
    });
  }
  return {};
}

Error Filesystems::Start() { return {}; }

Error Filesystems::Stop() { return {}; }

Error Filesystems::Cleanup() {
  for (const auto& unregister : defers_) unregister();
  defers_.clear();
  return {};
}

}  // namespace ferni::fernifs
