// Handing the next segment of a block to another module: block parsers read
// nested modules (issuers, storage, log writers, ...) this way.
#pragma once

#include <memory>
#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"

namespace ferni::ferniconfig::voviridod {

// A new instance of the module with this ID, filled by its own block parser
// from the segment at the dispenser's cursor (the cursor moves past it).
lib::Result<std::shared_ptr<Module>> UnmarshalModule(Dispenser& d, std::string_view id);

}  // namespace ferni::ferniconfig::voviridod
