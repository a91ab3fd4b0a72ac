// The Voviridod global option "events": one line per subscription,
//
//   events {
//     on <event name or *> <handler module name> [<handler arguments...>] [{ handler block }]
//   }
//
// which becomes the "events" app of the document.
#pragma once

#include <any>

#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"

namespace ferni::fernievents {

// Registered as the global option "events"; gives an httpfernifile::App.
// The value of earlier occurrences is not kept: the last one wins.
lib::Result<std::any> parseApp(ferniconfig::voviridod::Dispenser& d, const std::any& existing);

}  // namespace ferni::fernievents
