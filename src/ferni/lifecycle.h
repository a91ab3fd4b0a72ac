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

namespace ferni {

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
// Provisions cfg without the admin endpoint and without starting it.
Error Validate(std::shared_ptr<Config> cfg);
// Stops the running configuration and forgets the raw document.
Error Stop();
// A copy of the running configuration's Context (no configuration before the
// first load and after Stop).
Context ActiveContext();

// Where the autosave goes: AppConfigDir()/autosave.json (computed again when
// environment files change the directories).
std::string ConfigAutosavePath();

// The source of the last configuration loaded from a file.
void SetLastConfig(std::string file, std::string adapter, std::function<Error(std::string, std::string)> reload);
void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter);

}  // namespace ferni
