// A command tree: each node is one command word with its texts, flags,
// positional-argument rule and run hook. Executing the root against the
// process arguments finds the node that the command words name, parses its
// flags, checks its arguments and runs it; help (the -h/--help flag and the
// help command), the root's --version flag and error reporting come built in.
//
//   Command root("prog");
//   auto& run = root.addCommand(std::make_unique<Command>("run [--config <path>]"));
//   run.flags().String("config", 'c', "", "Configuration file").completeAsPath();
//   run.run = [](Command& cmd, std::span<const std::string> args) { ... return Error(); };
//   Error err = root.execute(args);
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/args.h"
#include "lib/cli/flag.h"
#include "lib/cli/help.h"

namespace ferni::lib::cli {

class Command {
 public:
  using RunFunc = std::function<Error(Command& cmd, std::span<const std::string> args)>;

  Command() = default;
  explicit Command(std::string use) : use(std::move(use)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- settings ----
  // The command word, then a synopsis of what follows it ("run [--config <path>]").
  std::string use;
  std::string short_text;  // one line, for command lists
  std::string long_text;   // for the command's own help
  std::string example;     // shown under "Examples:" as written
  // On the root: the text of --version (which exists only when this is set).
  std::string version;
  // Arguments that OnlyValidArgs admits and shell completion offers.
  std::vector<std::string> valid_args;
  // Shell completion offers file names for positional arguments.
  bool args_are_paths = false;
  // Unset: a command with subcommands takes no arguments, others any.
  PositionalArgs args;
  // Unset: the command only groups its subcommands and shows its help.
  RunFunc run;
  // After a failure, print no usage text / no error line. A setting on the
  // command or on any command above it counts.
  bool silence_usage = false;
  bool silence_errors = false;
  // Leave " [flags]" out of the use line.
  bool disable_flags_in_use_line = false;

  // ---- the tree ----
  // Adds a subcommand and returns it.
  Command& addCommand(std::unique_ptr<Command> child);
  // In the order added.
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // Sorted by name.
  std::vector<const Command*> sortedCommands() const;
  Command* parent() const { return parent_; }
  const Command& root() const;
  Command& root();

  // The first word of use.
  std::string name() const;
  // The names from the root down to this command, joined by spaces.
  std::string commandPath() const;
  // The parent's path, then use (trailing space trimmed), then " [flags]"
  // unless disabled or already there.
  std::string useLine() const;
  bool runnable() const { return static_cast<bool>(run); }
  bool hasSubCommands() const { return !children_.empty(); }
  // The help command that initDefaults adds.
  bool isHelpCommand() const { return is_help_command_; }
  // What manual pages and completion cover: commands that run or group
  // others, the help command excepted.
  bool isAvailable() const;
  bool usageSilenced() const;
  bool errorsSilenced() const;

  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }

  // ---- output ----
  // Where help and command output go, and errors; set on any command, they
  // apply below it. Standard output and standard error by default.
  void setOut(std::ostream* out) { out_ = out; }
  void setErr(std::ostream* err) { err_ = err; }
  std::ostream& out() const;
  std::ostream& err() const;

  // ---- texts ----
  // Templates apply to this command and the commands below it (see Template).
  // The defaults: "{{help}}" and "{{name}} version {{version}}\n".
  Error setHelpTemplate(std::string_view text);
  Error setVersionTemplate(std::string_view text);
  std::string helpText() const;
  std::string versionText() const;
  std::string usageText() const { return UsageText(*this); }

  // ---- running ----
  // Adds the help flag to every command of the tree, the help command to the
  // root when it has subcommands, and the version flag to the root when it
  // has a version. Running once is enough; later calls change nothing.
  void initDefaults();

  // Runs the command that args (without the program name) select; call it on
  // the root. Errors are printed on err() as "Error: <message>" unless
  // silenced; for errors found by the tree itself (unknown command or flag,
  // a bad flag value, arguments that break the rule) a hint to the help
  // follows, or the usage text unless that is silenced. Returns the error of
  // the command that failed (empty on success).
  Error execute(std::span<const std::string> args);

  // The deepest command that the command words in args name, and args
  // without those words. The error is set when words remain that name no
  // subcommand of a command that takes no arguments of its own.
  struct Found {
    Command* cmd;
    std::vector<std::string> rest;
    Error err;
  };
  Found find(std::span<const std::string> args);

 private:
  Error runParsed(std::span<const std::string> arguments, bool& found_by_tree);
  Command* childNamed(std::string_view name) const;
  void report(const Error& err, bool found_by_tree) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::optional<Template> help_template_;
  std::optional<Template> version_template_;
  bool is_help_command_ = false;
};

}  // namespace ferni::lib::cli
