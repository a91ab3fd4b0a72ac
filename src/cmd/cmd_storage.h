// storage export and storage import: the whole contents of the storage that
// a configuration names, moved out to and in from a tar archive.
#pragma once

#include "cmd/commands.h"

namespace ferni::cmd {

CommandResult cmdExportStorage(const Flags& flags);
CommandResult cmdImportStorage(const Flags& flags);

// The "storage" command, which only groups its export and import
// subcommands.
Command storageCommand();

}  // namespace ferni::cmd
