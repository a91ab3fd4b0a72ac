/*
 * Loads the configured file systems and publishes them by name in the configuration's registry.
 * Global options become ModuleEntry values holding raw JSON, which parseFilesystems gathers in one
 * app; Provision later turns that JSON into modules and registers them, and Cleanup takes the
 * names out again. Provision must run before Cleanup, since it records in defers_ what Cleanup
 * undoes.
 */
#include "modules/fernifs/filesystem.h"

#include "ferni/context.h"
#include "ferni/filesystems.h"
#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "lib/log/logger.h"

namespace ferni::fernifs {

FERNI_REGISTER_MODULE(Filesystems);
FERNI_REGISTER_GLOBAL_OPTION("filesystem", parseFilesystems);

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
    // An entry without file_system_raw, and with no file system set beforehand, passes null here,
    // which removes what an earlier entry registered under that name.
    registry->Register(entry.key, entry.file_system);
    // Recorded right after each registration, so that Cleanup can also undo the entries done
    // before a later one failed. The captured registry pointer and the copied key keep it
    // independent of the context and the entry.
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
  // A second Cleanup then finds nothing to undo.
  defers_.clear();
  return {};
}

Error ModuleEntry::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {  // the option's name
    // For "filesystem assets testfs A", key becomes "assets", backend "testfs", and the module
    // ferni.fs.testfs parses the rest.
    if (!d.Args(&key) || !d.NextArg()) return d.ArgErr();
    const std::string backend = d.Val();
    const std::string id = "ferni.fs." + backend;
    Result<std::shared_ptr<Module>> module = ferniconfig::voviridod::UnmarshalModule(d, id);
    if (!module) return module.error();
    const Module& m = **module;
    if (dynamic_cast<const lib::fs::FS*>(&m) == nullptr) {
      return d.Errf("module %s (%s) is not a supported file system implementation (requires lib::fs::FS)", id,
                    lib::DemangledTypeName(typeid(m)));
    }
    file_system_raw = ferniconfig::JSONModuleObject(m, "backend", backend).value_or(lib::json::RawJSON());
  }
  return {};
}

Result<std::any> parseFilesystems(ferniconfig::voviridod::Dispenser& d, const std::any& existing) {
  auto app = std::make_shared<Filesystems>();
  if (const auto* earlier = std::any_cast<std::shared_ptr<Module>>(&existing)) {
    // Copies the entries into a new app, so the stored value stays unchanged if this occurrence
    // fails to parse.
    if (const auto* fsys = dynamic_cast<const Filesystems*>(earlier->get())) app->filesystems = fsys->filesystems;
  }
  ModuleEntry entry;
  if (Error err = entry.UnmarshalVoviridod(d)) return err;
  app->filesystems.push_back(std::move(entry));
  return std::shared_ptr<Module>(std::move(app));
}

}  // namespace ferni::fernifs
