// The lifecycle's helpers shared with the config API, the command line's
// environment files and the tests; not part of the core's public interface.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace ferni {

// "config is unchanged"
const lib::Error& errConfigUnchanged();

// The one serialized change: edits the raw document at path with method and
// input, then loads the result unless it is unchanged (or force is set).
lib::Error changeConfig(std::string_view method, std::string_view path, std::string_view input,
                        std::string_view if_match, bool force);
// Reads the raw document at path into *out (as the config API's GET does).
lib::Error readConfig(std::string_view path, std::string* out);

// Every "@id" of a generic document mapped to the path of its object.
lib::Error indexConfigObjects(const lib::json::Value& v, std::string_view path,
                              std::map<std::string, std::string>& index);
// The path of the object whose "@id" is id, if any.
std::optional<std::string> configObjectPath(std::string_view id);

// Computes the autosave path again after environment files changed the
// directories.
void recomputeDirectories();

// Whether the last configuration loaded from a file came from file with adapter.
bool lastConfigMatches(std::string_view file, std::string_view adapter);

}  // namespace ferni
