// The process's entry point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::cmd {

// Builds the command tree, runs the command that argv names and ends the
// process: 0 on success, the code of an exitError, else 1. Returns that
// status when the process exit function returns (in tests).
int Main(int argc, char** argv);

// The process's arguments as Main received them, the program first.
const std::vector<std::string>& processArgs();

// The exit status for the tree's result: 0 without an error, the code of an
// exitError in its chain, else 1.
int exitStatus(const lib::Error& err);

// The user-agent text for the certificate library: "Ferni/" and the simple
// version without a leading "v", after the USERAGENT value and a space when
// that variable is set (even to nothing).
std::string userAgentText(std::string_view simple_version, std::optional<std::string_view> useragent_env);

}  // namespace ferni::cmd
