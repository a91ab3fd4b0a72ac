// The bash script walks the words typed so far to find the command path
// (skipping flags and the values of flags that take one), then offers that
// command's flags, subcommands and valid arguments, or file names.
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/cli/completion.h"
#include "lib/cli/completion_internal.h"

namespace ferni::lib::cli {

namespace {

using completion_internal::SingleQuote;

// Case patterns "path|flag" for the long and short forms of the flags of
// cmd that pass the filter.
template <class Filter>
void flagPatterns(const Command& cmd, Filter filter, std::vector<std::string>& out) {
  // The path, the bar and the flag are quoted as one word, so a command "prog run" with a flag
  // config/c yields 'prog run|--config' and 'prog run|-c'. The bar inside the quotes is literal
  // text and matches the "$path|$word" that the script builds.
  for (const auto& f : cmd.flags().flags()) {
    if (!filter(*f)) continue;
    out.push_back(SingleQuote(cmd.commandPath() + "|--" + f->name()));
    if (f->shorthand()) out.push_back(SingleQuote(cmd.commandPath() + "|-" + std::string(1, f->shorthand())));
  }
}

// Joins quoted patterns with unquoted bars, which bash reads as alternatives of one case branch.
// An empty list gives an empty string and would leave a bare ")" in the script, so the caller
// tests for emptiness before writing a branch.
std::string joinPatterns(const std::vector<std::string>& patterns) {
  std::string out;
  for (const std::string& p : patterns) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

}  // namespace

Error GenBashCompletion(Command& root, std::ostream& out) {
  root.initDefaults();
  // A snapshot of pointers into the tree, so anything that changes the tree has to run before it
  // is taken.
  const std::vector<const Command*> commands = completion_internal::Commands(root);
  std::vector<std::string> value_flags, path_flags, command_words;
  for (const Command* cmd : commands) {
    flagPatterns(*cmd, [](const Flag& f) { return f.takesValue(); }, value_flags);
    flagPatterns(*cmd, [](const Flag& f) { return f.pathValue(); }, path_flags);
    for (const Command* sub : completion_internal::Subcommands(*cmd))
      command_words.push_back(SingleQuote(cmd->commandPath() + "|" + sub->name()));
  }

  const std::string fn = completion_internal::FunctionName(root);
  std::string s;
  s += "# bash completion for " + root.name() + "\n\n";
  s += fn + "() {\n";
  s += "    local cur prev path word i files=0 commands='' flags=''\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    # bash splits --flag=value at the '='\n";
  s += "    [[ $cur == \"=\" ]] && return 0\n";
  // For --config=a the words end in --config, = and a. The flag then stands two places back, and
  // the -ge 2 test keeps that index from going below zero.
  s += "    [[ $prev == \"=\" && $COMP_CWORD -ge 2 ]] && prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n";
  s += "    path=" + SingleQuote(root.commandPath()) + "\n";
  // Starts after the program name and stops before the word being completed, which therefore
  // cannot change the path.
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        [[ $word == \"--\" ]] && break\n";
  s += "        case \"$path|$word\" in\n";
  // The extra increment, on top of the loop's own, steps over the flag's value. In "prog run
  // --adapter storage" the word storage is thus not looked up as a command.
  if (!value_flags.empty()) s += "            " + joinPatterns(value_flags) + ")\n                (( i++ )) ;;\n";
  if (!command_words.empty())
    s += "            " + joinPatterns(command_words) + ")\n                path=\"$path $word\" ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"$path|$prev\" in\n";
  // Has to come before the branch for value flags: bash runs the first branch that matches, and a
  // path flag that takes a value is in both lists.
  if (!path_flags.empty()) {
    s += "        " + joinPatterns(path_flags) + ")\n";
    s += "            compopt -o filenames 2>/dev/null\n";
    // Splitting on newlines alone keeps a file name with spaces as one completion.
    s += "            local IFS=$'\\n'\n";
    s += "            COMPREPLY=( $(compgen -f -- \"$cur\") )\n";
    s += "            return 0 ;;\n";
  }
  // Returns with COMPREPLY still empty, so the value of a flag that is not a path gets no offers
  // instead of command names.
  if (!value_flags.empty()) s += "        " + joinPatterns(value_flags) + ")\n            return 0 ;;\n";
  s += "    esac\n";
  s += "    case \"$path\" in\n";
  for (const Command* cmd : commands) {
    std::string words, flag_words;
    for (const Command* sub : completion_internal::Subcommands(*cmd)) words += (words.empty() ? "" : " ") + sub->name();
    for (const std::string& a : cmd->valid_args) words += (words.empty() ? "" : " ") + a;
    for (const auto& f : cmd->flags().flags()) {
      flag_words += (flag_words.empty() ? "--" : " --") + f->name();
      if (f->shorthand()) flag_words += " -" + std::string(1, f->shorthand());
    }
    s += "        " + SingleQuote(cmd->commandPath()) + ")\n";
    s += "            commands=" + SingleQuote(words) + "\n";
    s += "            flags=" + SingleQuote(flag_words) + "\n";
    if (cmd->args_are_paths) s += "            files=1\n";
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ $cur == -* ]]; then\n";
  s += "        COMPREPLY=( $(compgen -W \"$flags\" -- \"$cur\") )\n";
  s += "        return 0\n";
  s += "    fi\n";
  // Has to run before IFS is changed below, because compgen -W splits the space-separated list by
  // IFS.
  s += "    COMPREPLY=( $(compgen -W \"$commands\" -- \"$cur\") )\n";
  s += "    if (( files )); then\n";
  s += "        compopt -o filenames 2>/dev/null\n";
  s += "        local IFS=$'\\n'\n";
  s += "        COMPREPLY+=( $(compgen -f -- \"$cur\") )\n";
  s += "    fi\n";
  s += "    return 0\n";
  s += "}\n\n";
  s += "complete -F " + fn + " " + root.name() + "\n";
  return completion_internal::Write(out, s);
}

}  // namespace ferni::lib::cli
