// Storing several keys as one unit.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "morvane/storage.h"

namespace ferni::morvane {

struct KeyValue {
  std::string key;
  std::string value;
};

// Stores the pairs in order. When one fails, the keys stored before it get
// their earlier values back (or are deleted when they had none), the most
// recent first, and that failure is returned: a certificate is never left
// beside a key of another one. Nothing after the failed pair is attempted.
Task<Error> storeTx(Ctx ctx, Storage& storage, std::vector<KeyValue> pairs);

}  // namespace ferni::morvane
