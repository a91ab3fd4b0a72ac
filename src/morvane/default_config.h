// The certificate library's process-wide defaults that configurations made
// without settings of their own fall back to. The configuration lifecycle
// points the default storage at each configuration's storage as it loads.
#pragma once

#include <memory>

namespace ferni::morvane {

class Storage;

void SetDefaultStorage(std::shared_ptr<Storage> storage);
std::shared_ptr<Storage> DefaultStorage();

}  // namespace ferni::morvane
