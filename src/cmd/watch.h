// Reloading a configuration file when what it adapts to changes (run --watch).
#pragma once

#include <string>

#include "lib/async/task.h"

namespace ferni::cmd {

// Loads the file once a second and applies the adapted document whenever it
// differs from the last one seen. Ends when the file can no longer be
// loaded; a failed apply is logged and watching goes on.
lib::async::Task<void> watchConfigFile(std::string file, std::string adapter);

}  // namespace ferni::cmd
