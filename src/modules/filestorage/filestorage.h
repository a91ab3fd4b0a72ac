// The storage module "ferni.storage.file_system": certificates, keys and
// locks in a folder tree.
#pragma once

#include <memory>
#include <string>

#include "ferni/modules.h"
#include "ferni/storage_converter.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"

namespace ferni::filestorage {

class FileStorage final : public Module, public StorageConverter, public ferniconfig::voviridod::Unmarshaler {
 public:
  // The folder that holds the storage tree.
  std::string root;

  ModuleInfo FerniModule() const override;
  // A file storage rooted at root, taken as written. An empty root is an
  // error rather than the working directory.
  Result<std::shared_ptr<morvane::Storage>> MorvaneStorage() override;
  //   file_system [<root>] {
  //       root <root>
  //   }
  // (the module's segment of the storage global option)
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(FileStorage, (root, "root", omitempty));

}  // namespace ferni::filestorage
