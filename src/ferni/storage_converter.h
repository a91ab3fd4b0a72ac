// A storage module: the configuration's "storage" member is loaded as one and
// turned into the storage that certificates, keys and locks are kept in.
#pragma once

#include <memory>

#include "lib/base/error.h"

namespace ferni {

namespace morvane {
class Storage;
}

class StorageConverter {
 public:
  virtual ~StorageConverter() = default;
  virtual lib::Result<std::shared_ptr<morvane::Storage>> MorvaneStorage() = 0;
};

}  // namespace ferni
