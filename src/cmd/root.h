// The root of the command tree and the factory that builds the whole tree.
#pragma once

#include <memory>

#include "lib/cli/command.h"

namespace ferni::cmd {

// The root node: the program's name, its long and example texts, its version;
// usage text is never printed after a failure.
std::unique_ptr<lib::cli::Command> newRootCommand();
// The help template (the default help, then where the full documentation
// is) and the version template (the version text and a line break).
void applyTemplates(lib::cli::Command& root);

}  // namespace ferni::cmd
