// What the binding knows about one C++ type: how to decode it, encode it,
// tell whether it is empty, reset it and name it. One constant table per type
// (kTypeOps<T>, codec.h), shared by every field of that type.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace ferni::lib::json {

class Decoder;

// The shape of a field's declared type, as a loader of raw values sees it.
enum class FieldShape : uint8_t {
  kOther,        // not a container of raw JSON
  kRaw,          // RawJSON
  kRawList,      // std::vector<RawJSON>
  kRawListList,  // std::vector<std::vector<RawJSON>>
  kRawMap,       // RawJSONMap (std::map<std::string, RawJSON>)
  kRawMapList,   // std::vector<RawJSONMap>
  kOtherMap,     // a map whose values are something else
};

struct TypeOps {
  Error (*decode)(Decoder& d, void* value);
  Error (*encode)(std::string& out, const void* value);
  bool (*empty)(const void* value);  // what omitempty leaves out
  void (*reset)(void* value);        // back to a default-constructed value
  void (*name)(std::string& out);    // the type's name in messages
  // The shape of the value, seen through std::optional: an optional list of
  // raw JSON loads as that list.
  FieldShape shape;
  // The value that counts: an optional's contained value, nullptr when the
  // optional is absent (so an absent list differs from an empty one); the
  // value itself for every other type.
  void* (*present)(void* value);
};

}  // namespace ferni::lib::json
