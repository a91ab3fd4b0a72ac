#include "modules/filestorage/filestorage.h"

#include "morvane/filestorage.h"

namespace ferni::filestorage {

FERNI_REGISTER_MODULE(FileStorage);

ModuleInfo FileStorage::FerniModule() const { return MakeModuleInfo<FileStorage>("ferni.storage.file_system"); }

Result<std::shared_ptr<morvane::Storage>> FileStorage::MorvaneStorage() {
  if (root.empty()) {
    return Error("file_system storage: missing root path (to use the default storage, omit the storage config)");
  }
  return std::shared_ptr<morvane::Storage>(std::make_shared<morvane::FileStorage>(root));
}

}  // namespace ferni::filestorage
