// The command registry: every package that offers a command word registers a
// Command while the process starts; Main then builds the command tree from
// them, runs the command that the arguments name and turns its result into
// the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"
#include "lib/cli/flag.h"

namespace ferni::cmd {

using lib::Error;
using lib::Result;

// The parsed flags and positional arguments of the running command.
class Flags {
 public:
  explicit Flags(const lib::cli::FlagSet& set) : set_(&set) {}

  const lib::cli::FlagSet& set() const { return *set_; }
  const std::vector<std::string>& Args() const { return set_->args(); }
  // The i-th positional argument; empty beyond the last.
  std::string Arg(size_t i) const { return i < set_->args().size() ? set_->args()[i] : std::string(); }
  size_t NArg() const { return set_->args().size(); }
  const lib::cli::Flag* Lookup(std::string_view name) const { return set_->lookup(name); }
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const { return set_->getStringList(name); }

  // The flag's value as text. Asking for a flag the command does not define
  // is a programming error and stops the process.
  std::string String(std::string_view name) const;
  // String read as a boolean: true for 1, t, T, TRUE, true and True.
  bool Bool(std::string_view name) const;
  // String read as a signed 64-bit integer (decimal, or 0x, 0o, 0b
  // literals); 0 when it is not one.
  int64_t Int(std::string_view name) const;

 private:
  const lib::cli::FlagSet* set_;
};

// What a command function gives back: the exit code it asks for and its
// error (empty on success).
struct CommandResult {
  int code = 0;
  Error err;
};
using CommandFunc = std::function<CommandResult(const Flags&)>;

// One command word.
struct Command {
  std::string name;        // required; lower-case letters and digits, single hyphens inside
  std::string usage;       // the synopsis after the name in help texts; may be empty
  std::string short_text;  // required
  std::string long_text;
  // Plain flag definitions, used when tree_func is absent.
  std::function<void(lib::cli::FlagSet&)> flags;
  CommandFunc func;
  // When present, it alone sets up the node (flags, argument rules, run hook).
  std::function<void(lib::cli::Command&)> tree_func;
};

// Adds a command to the registry; called during process start. A missing
// name, function or short text, a taken name or a malformed name stops the
// process.
void RegisterCommand(Command cmd);

// The run hook that calls f with the node's flags. An error is logged once at
// error level and the node stops the tree from printing it again. A code
// above 0 without an error, or above 1 with one, becomes an exitError so that
// the process exits with it.
lib::cli::Command::RunFunc WrapCommandFuncForTree(CommandFunc f);

// An error carrying an exit code. Its text is err's, or "exiting with status
// %d" without err.
struct ExitError final : lib::ErrorPayload {
  int exit_code = 0;
  Error err;
};
Error exitError(int code, Error err);

// Builds the root of the command tree: the constructor, then every option in
// the order added (the registrations among them).
class RootCommandFactory {
 public:
  using Option = std::function<void(lib::cli::Command& root)>;
  explicit RootCommandFactory(std::function<std::unique_ptr<lib::cli::Command>()> constructor)
      : constructor_(std::move(constructor)) {}
  void addOption(Option option) { options_.push_back(std::move(option)); }
  std::unique_ptr<lib::cli::Command> Build() const;

 private:
  std::function<std::unique_ptr<lib::cli::Command>()> constructor_;
  std::vector<Option> options_;
};
// The process-wide factory; its first option applies the help and version
// templates.
RootCommandFactory& rootCommandFactory();

// The library node of a command: the use line is the name, a space and the
// usage; tree_func, else func and flags, set up the rest.
std::unique_ptr<lib::cli::Command> commandToNode(const Command& cmd);

// Records commands in the registry after the duplicate check, under its lock;
// for commands that an option of the root factory adds itself.
void recordCommands(const std::vector<Command>& cmds);

}  // namespace ferni::cmd
