// The fish script defines a function that finds the command path from the
// words typed so far; every completion is conditioned on that path.
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/cli/completion.h"
#include "lib/cli/completion_internal.h"

namespace ferni::lib::cli {

namespace {

// Inside single quotes in fish, only \' and \\ are escapes.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Each item brings its own leading space, so the result can directly follow the variable name in a
// set command. No items leave that variable an empty list, in which contains finds nothing.
std::string listOf(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += " " + fishQuote(i);
  return out;
}

}  // namespace

Error GenFishCompletion(Command& root, std::ostream& out, bool descriptions) {
  root.initDefaults();
  const std::vector<const Command*> commands = completion_internal::Commands(root);
  const std::string prog = root.name();
  // FunctionName returns "_prog"; dropping its underscore and adding the new ends gives
  // "__prog_command_path".
  const std::string fn = "__" + completion_internal::FunctionName(root).substr(1) + "_command_path";

  // Each entry is a full path plus one word, such as "prog run --config", and becomes a single
  // list element. The script can then test a token with one lookup of "$path $t".
  std::vector<std::string> paths, value_flags;
  for (const Command* cmd : commands) {
    paths.push_back(cmd->commandPath());
    for (const auto& f : cmd->flags().flags()) {
      if (!f->takesValue()) continue;
      value_flags.push_back(cmd->commandPath() + " --" + f->name());
      if (f->shorthand()) value_flags.push_back(cmd->commandPath() + " -" + std::string(1, f->shorthand()));
    }
  }

  std::string s = "# fish completion for " + prog + "\n\n";
  s += "function " + fn + "\n";
  s += "    set -l paths" + listOf(paths) + "\n";
  s += "    set -l value_flags" + listOf(value_flags) + "\n";
  // Yields the tokens before the cursor without the one being completed.
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -l path " + fishQuote(root.commandPath()) + "\n";
  s += "    set -l skip 0\n";
  s += "    for t in $tokens[2..-1]\n";
  // Checked before anything else, so that a flag's value is passed over even when it is "--",
  // starts with a dash or equals a command name.
  s += "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  s += "        if test \"$t\" = --\n            break\n        end\n";
  s += "        if string match -q -- '-*' $t\n";
  // A token like --config=a is not in the list as a whole, so skip stays 0 and the next token is
  // read normally.
  s += "            if contains -- \"$path $t\" $value_flags\n                set skip 1\n            end\n";
  s += "        else if contains -- \"$path $t\" $paths\n";
  s += "            set path \"$path $t\"\n";
  s += "        end\n";
  s += "    end\n";
  s += "    echo $path\n";
  s += "end\n\n";
  // Turns file names off for the whole program; the -F written below brings them back for single
  // commands and flags.
  s += "complete -c " + fishQuote(prog) + " -f\n";

  for (const Command* cmd : commands) {
    // Quoted twice: first the path for the test command, then the whole condition for -n, which
    // gives 'test (...) = \'prog run\''.
    const std::string cond = " -n " + fishQuote("test (" + fn + ") = " + fishQuote(cmd->commandPath()));
    auto describe = [&](std::string_view text) {
      return descriptions && !text.empty() ? " -d " + fishQuote(completion_internal::FirstLine(text)) : std::string();
    };
    for (const Command* sub : completion_internal::Subcommands(*cmd))
      s += "complete -c " + fishQuote(prog) + cond + " -a " + fishQuote(sub->name()) + describe(sub->short_text) + "\n";
    for (const std::string& a : cmd->valid_args)
      s += "complete -c " + fishQuote(prog) + cond + " -a " + fishQuote(a) + "\n";
    if (cmd->args_are_paths) s += "complete -c " + fishQuote(prog) + cond + " -F\n";
    for (const auto& f : cmd->flags().flags()) {
      s += "complete -c " + fishQuote(prog) + cond;
      if (f->shorthand()) s += " -s " + fishQuote(std::string(1, f->shorthand()));
      s += " -l " + fishQuote(f->name()) + describe(f->usage());
      // With -r alone the flag demands a value but, because of the -f above, no file names are
      // offered for it.
      if (f->takesValue()) s += f->pathValue() ? " -r -F" : " -r";
      s += "\n";
    }
  }
  return completion_internal::Write(out, s);
}

}  // namespace ferni::lib::cli
