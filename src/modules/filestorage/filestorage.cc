/*
 * Offers morvane's file storage as a module, with a root directory that UnmarshalVoviridod can
 * read from configuration tokens.
 */
#include "modules/filestorage/filestorage.h"

#include "morvane/filestorage.h"

namespace ferni::filestorage {

FERNI_REGISTER_MODULE(FileStorage);

ModuleInfo FileStorage::FerniModule() const { return MakeModuleInfo<FileStorage>("ferni.storage.file_system"); }

// An empty root is an error here too, since a configuration need not have come through
// UnmarshalVoviridod.
Result<std::shared_ptr<morvane::Storage>> FileStorage::MorvaneStorage() {
  if (root.empty()) {
    return Error("file_system storage: missing root path (to use the default storage, omit the storage config)");
  }
  return std::shared_ptr<morvane::Storage>(std::make_shared<morvane::FileStorage>(root));
}

Error FileStorage::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  if (!d.Next()) return d.Err("expected tokens");  // the module's name
  if (d.NextArg()) root = d.Val();
  if (d.NextArg()) return d.ArgErr();
  while (d.NextBlock(0)) {
    if (d.Val() != "root") return d.Errf("unrecognized parameter '%s'", d.Val());
    if (!d.NextArg()) return d.ArgErr();
    // Refuses a second root, whether the first stood after the module's name or on an earlier line
    // of the block.
    if (!root.empty()) return d.Err("root already set");
    root = d.Val();
    if (d.NextArg()) return d.ArgErr();
  }
  if (root.empty()) return d.Err("missing root path (to use default, omit storage config entirely)");
  return {};
}

}  // namespace ferni::filestorage
