// The PID file: written on request at start-up, removed by the exit sequence.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni {

// Writes this process's ID in decimal and a line feed to path, mode 0600,
// replacing any file there. On success the path is remembered for
// pidFilePath; on failure nothing is remembered.
lib::Error PIDFile(std::string_view path);

// The path of the PID file that PIDFile wrote; empty when none was.
std::string pidFilePath();

}  // namespace ferni
