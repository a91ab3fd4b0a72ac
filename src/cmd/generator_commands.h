// manpage and completion: commands that drive the command tree's own
// generators for manual pages and shell completion scripts.
#pragma once

namespace ferni::cmd {

// Appends the root-factory option that adds both commands under the root and
// records them in the registry; called once, after the built-in commands.
void addGeneratorCommands();

}  // namespace ferni::cmd
