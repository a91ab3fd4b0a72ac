// A small program's command tree for the generator tests.
#pragma once

#include <memory>

#include "lib/cli/command.h"

namespace ferni::lib::cli {

// The returned root owns the whole tree. addCommand takes over each new command and hands back a
// reference, through which the command is filled in while it is already in place.
inline std::unique_ptr<Command> MakeTestTree() {
  auto root = std::make_unique<Command>("prog");
  // The second paragraph starts with a dot and holds a backslash, the two characters that a roff
  // generator has to escape.
  root->long_text = "Prog serves.\n\n.dots and back\\slashes are text.\n";
  root->example = "  $ prog run\n  $ prog stop";
  root->version = "1.0";
  // Returns an empty Error, which counts as success.
  auto noop = [](Command&, std::span<const std::string>) { return Error(); };

  auto& run = root->addCommand(std::make_unique<Command>("run [--config <path>]"));
  run.short_text = "Runs the server";
  run.flags().String("config", 'c', "", "Configuration file").completeAsPath();
  run.flags().String("adapter", 'a', "json", "Name of config adapter");
  run.flags().StringList("envfile", 0, {}, "Environment file(s) to load").completeAsPath();
  run.flags().Bool("watch", 'w', false, "Watch [config] for changes");
  run.run = noop;

  // This one gets no run function, unlike its siblings; the man page test expects its synopsis to
  // end in [command] instead of [flags].
  auto& storage = root->addCommand(std::make_unique<Command>("storage"));
  storage.short_text = "Storage commands";
  auto& exp = storage.addCommand(std::make_unique<Command>("export --output <path>"));
  exp.short_text = "Exports storage";
  exp.flags().String("output", 'o', "", "Output path").completeAsPath();
  exp.run = noop;

  auto& fmt = root->addCommand(std::make_unique<Command>("fmt [<path>]"));
  fmt.short_text = "Formats a file";
  fmt.args_are_paths = true;
  fmt.run = noop;

  auto& completion = root->addCommand(std::make_unique<Command>("completion [bash|zsh]"));
  completion.short_text = "Generates the completion script";
  completion.valid_args = {"bash", "zsh"};
  // Both checks must hold: exactly one argument, and that one listed in valid_args.
  completion.args = MatchAll({ExactArgs(1), OnlyValidArgs()});
  completion.run = noop;
  return root;
}

}  // namespace ferni::lib::cli
