// Building pieces of the JSON document from block parsers and adapters. A
// failure never stops an adaptation: it becomes a warning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/warning.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig {

// The compact JSON text of an already-encoded value, or nothing with a warning.
std::optional<lib::json::RawJSON> JSONFromResult(lib::Result<std::string> encoded, std::vector<Warning>* warnings);
// The same text as an object with one member added (a module's inline key set
// to its name); members in sorted order, numbers through doubles.
std::optional<lib::json::RawJSON> JSONModuleObjectFromResult(lib::Result<std::string> encoded, std::string_view field,
                                                             std::string_view value, std::vector<Warning>* warnings);

// The value encoded as compact JSON.
template <class T>
std::optional<lib::json::RawJSON> JSON(const T& value, std::vector<Warning>* warnings = nullptr) {
  return JSONFromResult(lib::json::Marshal(value), warnings);
}

// The value encoded as a JSON object with field set to value.
template <class T>
std::optional<lib::json::RawJSON> JSONModuleObject(const T& v, std::string_view field, std::string_view value,
                                                   std::vector<Warning>* warnings = nullptr) {
  return JSONModuleObjectFromResult(lib::json::Marshal(v), field, value, warnings);
}

// A loaded module (whose type is known only at run time) with field set to value.
inline std::optional<lib::json::RawJSON> JSONModuleObject(const Module& m, std::string_view field,
                                                          std::string_view value,
                                                          std::vector<Warning>* warnings = nullptr) {
  return JSONModuleObjectFromResult(MarshalModule(m), field, value, warnings);
}

}  // namespace ferni::ferniconfig
