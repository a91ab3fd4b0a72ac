// Shell completion scripts generated from a command tree. Each script
// completes the command words, the flags (long and short) of the command
// typed so far, valid arguments, and file names for flags marked
// completeAsPath and for commands whose arguments are paths. The scripts are
// self-contained: completing does not run the program.
#pragma once

#include <iosfwd>

#include "lib/base/error.h"

namespace ferni::lib::cli {

class Command;

// For bash 4 and later: `source <(prog completion bash)`.
Error GenBashCompletion(Command& root, std::ostream& out);
// A zsh completion function (#compdef) for the function path.
Error GenZshCompletion(Command& root, std::ostream& out, bool descriptions);
// For fish's completions directory, or `prog completion fish | source`.
Error GenFishCompletion(Command& root, std::ostream& out, bool descriptions);
// A native argument completer for PowerShell.
Error GenPowerShellCompletion(Command& root, std::ostream& out, bool descriptions);

}  // namespace ferni::lib::cli
