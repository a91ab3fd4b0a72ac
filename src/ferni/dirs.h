// Where Ferni keeps its configuration and its data, from the environment.
#pragma once

#include <string>

namespace ferni {

// HOME, or "." when it is empty.
std::string HomeDir();
// XDG_CONFIG_HOME/ferni, else HOME/.config/ferni, else ./ferni.
std::string AppConfigDir();
// XDG_DATA_HOME/ferni, else HOME/.local/share/ferni, else ./ferni.
std::string AppDataDir();

}  // namespace ferni
