// The configuration lifecycle: one serialized change through which every new
// or edited document passes, the provisioning of a new generation, the start
// of its apps, the swap that makes it current, the stop of the old one and
// the autosave of the document.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ferni/config.h"
#include "ferni/context.h"
#include "lib/json/value.h"

namespace ferni {

// "config is unchanged"
const Error& errConfigUnchanged();

// Interfaces of the "ferni.storage" and "ferni.config_loaders" namespaces.
class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  // The bytes of a configuration document; nullopt when the loader has none.
  virtual Result<std::optional<std::string>> LoadConfig(Context& ctx) = 0;
};

// Encodes cfg and loads it with force.
Error Run(const Config& cfg);
// Loads a whole document (a POST to "/config"); an unchanged document is no
// error.
Error Load(std::string_view json, bool force);
// The one serialized change: edits the raw document at path with method and
// input, then loads the result unless it is unchanged (or force is set).
Error changeConfig(std::string_view method, std::string_view path, std::string_view input,
                   std::string_view if_match, bool force);
// Reads the raw document at path into *out (as the config API's GET does).
Error readConfig(std::string_view path, std::string* out);
// Provisions cfg without the admin endpoint and without starting it.
Error Validate(std::shared_ptr<Config> cfg);
// Stops the running configuration and forgets the raw document.
Error Stop();
// A copy of the running configuration's Context (no configuration before the
// first load and after Stop).
Context ActiveContext();

// Every "@id" of a generic document mapped to the path of its object.
Error indexConfigObjects(const lib::json::Value& v, std::string_view path, std::map<std::string, std::string>& index);
// The path of the object whose "@id" is id, if any.
std::optional<std::string> configObjectPath(std::string_view id);

// Where the autosave goes: AppConfigDir()/autosave.json (computed again when
// environment files change the directories).
std::string ConfigAutosavePath();
void recomputeDirectories();

// The source of the last configuration loaded from a file.
void SetLastConfig(std::string file, std::string adapter, std::function<Error(std::string, std::string)> reload);
void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter);
bool lastConfigMatches(std::string_view file, std::string_view adapter);

// Emits an event through the configuration's events app, when it has one.
void emitEvent(Context& ctx, std::string_view name);

}  // namespace ferni
