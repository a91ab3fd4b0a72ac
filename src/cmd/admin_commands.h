// The commands that act on a running instance and that make the process
// serve: run, start, stop and reload.
#pragma once

#include "cmd/commands.h"

namespace ferni::cmd {

CommandResult cmdRun(const Flags& flags);
CommandResult cmdStart(const Flags& flags);
CommandResult cmdStop(const Flags& flags);
CommandResult cmdReload(const Flags& flags);

}  // namespace ferni::cmd
