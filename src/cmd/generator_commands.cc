/*
 * Defines the manpage and completion commands, whose output is derived from the command tree they
 * belong to. Each command's tree_func configures its node and installs a run function, which
 * climbs from the node to the root so that the generator covers the whole tree.
 * addGeneratorCommands registers a factory option that creates both commands once a root node
 * exists, attaches them and records them.
 */
#include "cmd/generator_commands.h"

#include "cmd/commands.h"
#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/cli/completion.h"
#include "lib/cli/man.h"

namespace ferni::cmd {

namespace {

Command manpageCommand() {
  Command c;
  c.name = "manpage";
  c.usage = "--directory <path>";
  c.short_text = "Generates the manual pages for Ferni commands";
  c.long_text = R"(
Generates the manual pages of Ferni's commands into the given directory, in
section 8 (System Administration). The directory given with --directory is
created when it does not exist.
)";
  c.tree_func = [](lib::cli::Command& node) {
    node.flags().String("directory", 'o', "", "The output directory where the manpages are generated").completeAsPath();
    // The lambda keeps a reference to the node, so the node must stay at its address for as long
    // as run can be called.
    node.run = WrapCommandFuncForTree([&node](const Flags& flags) -> CommandResult {
      std::string dir(lib::TrimSpace(flags.String("directory")));
      // The flag defaults to an empty text, and trimming makes a value of blanks count as missing
      // too; both end with exit code 3 before anything is written.
      if (dir.empty()) return {3, Error("designated output directory and specified section are required")};
      if (Error err = lib::MkdirAll(dir, 0755)) return {3, err};
      const lib::cli::ManHeader header{"Ferni", "8", "", "", ""};
      if (Error err = lib::cli::GenManTree(node.root(), header, dir, "-")) return {3, err};
      return {};
    });
  };
  return c;
}

// PROG is a placeholder that is replaced everywhere, even inside longer words: with the name
// ferni, "_PROG" becomes "_ferni". Text added here must not use PROG in any other sense.
std::string completionLongText(std::string_view prog) {
  return lib::ReplaceAll(R"(Prints a script that teaches a shell to complete PROG's commands and flags.

Bash (version 4 or later):

  Load it into the current shell:
    $ source <(PROG completion bash)

  Load it in every new shell by saving it once, on Linux:
    $ PROG completion bash > /etc/bash_completion.d/PROG
  or, on macOS with Homebrew:
    $ PROG completion bash > $(brew --prefix)/etc/bash_completion.d/PROG

Zsh:

  Completion must be enabled; if it is not yet, add this to ~/.zshrc once:
    autoload -U compinit; compinit

  Then save the script once as _PROG in the first directory of your
  function path, and open a new shell:
    $ PROG completion zsh > "${fpath[1]}/_PROG"

fish:

  Load it into the current shell:
    $ PROG completion fish | source

  Load it in every new shell by saving it once:
    $ PROG completion fish > ~/.config/fish/completions/PROG.fish

PowerShell:

  Load it into the current shell:
    PS> PROG completion powershell | Out-String | Invoke-Expression

  Load it in every new shell by saving it once:
    PS> PROG completion powershell > PROG.ps1
  and sourcing PROG.ps1 from your PowerShell profile.
)", "PROG", prog);
}

// prog is read only while this function runs; tree_func does not capture it, so the viewed name
// need not outlive the call.
Command completionCommand(std::string_view prog) {
  Command c;
  c.name = "completion";
  c.usage = "[bash|zsh|fish|powershell]";
  c.short_text = "Generate completion script";
  c.long_text = completionLongText(prog);
  c.tree_func = [](lib::cli::Command& node) {
    node.disable_flags_in_use_line = true;
    node.valid_args = {"bash", "zsh", "fish", "powershell"};
    // Exactly one argument from valid_args is accepted, which is what allows run to read args[0]
    // without checking the count.
    node.args = lib::cli::MatchAll({lib::cli::ExactArgs(1), lib::cli::OnlyValidArgs()});
    node.run = [](lib::cli::Command& cmd, std::span<const std::string> args) -> Error {
      lib::cli::Command& root = cmd.root();
      const std::string& shell = args[0];
      if (shell == "bash") return lib::cli::GenBashCompletion(root, cmd.out());
      if (shell == "zsh") return lib::cli::GenZshCompletion(root, cmd.out(), true);
      if (shell == "fish") return lib::cli::GenFishCompletion(root, cmd.out(), true);
      // Only "powershell" is left at this point. A shell added to valid_args needs its own branch
      // above, or it would get the PowerShell script.
      return lib::cli::GenPowerShellCompletion(root, cmd.out(), true);
    };
  };
  return c;
}

}  // namespace

void addGeneratorCommands() {
  rootCommandFactory().addOption([](lib::cli::Command& root) {
    // The commands are created inside the option because the completion help needs the root's
    // name, which a build can customize.
    std::vector<Command> cmds{manpageCommand(), completionCommand(root.name())};
    for (const Command& c : cmds) root.addCommand(commandToNode(c));
    recordCommands(cmds);
  });
}

}  // namespace ferni::cmd
