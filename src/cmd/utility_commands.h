// The commands that inspect the executable and its configuration without
// serving: version, build-info, list-modules, environ, adapt, validate, fmt.
#pragma once

#include "cmd/commands.h"

namespace ferni::cmd {

CommandResult cmdVersion(const Flags& flags);
CommandResult cmdBuildInfo(const Flags& flags);
CommandResult cmdListModules(const Flags& flags);
CommandResult cmdEnviron(const Flags& flags);
CommandResult cmdAdaptConfig(const Flags& flags);
CommandResult cmdValidateConfig(const Flags& flags);
CommandResult cmdFmt(const Flags& flags);

// The directories, version, platform and environment as this process sees
// them, on standard output.
void printEnvironment();

// Writes text to standard output at once, in order with other output.
void writeStdout(std::string_view text);

}  // namespace ferni::cmd
