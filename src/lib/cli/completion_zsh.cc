// The zsh script has one function per command: _arguments lists its flags
// and either dispatches to the function of the subcommand typed or
// completes its arguments.
#include <string>

#include "lib/cli/command.h"
#include "lib/cli/completion.h"
#include "lib/cli/completion_internal.h"

namespace ferni::lib::cli {

namespace {

using completion_internal::SingleQuote;

// Text inside the [description] of an _arguments entry.
std::string specText(std::string_view s) {
  std::string out;
  for (char c : completion_internal::FirstLine(s)) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One _arguments entry for a flag, already quoted for the shell.
std::string flagSpec(const Flag& f, bool descriptions) {
  std::string desc = descriptions ? "[" + specText(f.usage()) + "]" : "";
  std::string action;
  if (f.takesValue()) action = f.pathValue() ? ":file:_files" : ":" + f.name() + ": ";
  std::string repeat = f.isList() ? "*" : "";
  if (!f.shorthand()) return SingleQuote(repeat + "--" + f.name() + desc + action);
  std::string s = "-" + std::string(1, f.shorthand());
  std::string exclusion = f.isList() ? "'*'" : SingleQuote("(" + s + " --" + f.name() + ")");
  return exclusion + "{" + s + ",--" + f.name() + "}" + SingleQuote(desc + action);
}

void writeFunction(std::string& s, const Command& cmd, bool descriptions) {
  const auto subs = completion_internal::Subcommands(cmd);
  s += completion_internal::FunctionName(cmd) + "() {\n";
  if (!subs.empty()) s += "  local curcontext=\"$curcontext\" state line\n  typeset -A opt_args\n";
  s += subs.empty() ? "  _arguments" : "  _arguments -C";
  for (const auto& f : cmd.flags().flags()) s += " \\\n    " + flagSpec(*f, descriptions);
  if (!subs.empty()) {
    s += " \\\n    '1: :->cmds' \\\n    '*:: :->args' && return\n";
    s += "  case $state in\n";
    s += "    cmds)\n      local -a commands\n      commands=(\n";
    for (const Command* c : subs) {
      std::string entry = c->name();
      if (descriptions && !c->short_text.empty())
        entry += ":" + std::string(completion_internal::FirstLine(c->short_text));
      s += "        " + SingleQuote(entry) + "\n";
    }
    s += "      )\n";
    s += "      _describe -t commands " + SingleQuote(cmd.commandPath() + " command") + " commands\n      ;;\n";
    s += "    args)\n      case $line[1] in\n";
    for (const Command* c : subs)
      s += "        " + SingleQuote(c->name()) + ") " + completion_internal::FunctionName(*c) + " ;;\n";
    s += "      esac\n      ;;\n  esac\n";
  } else {
    if (!cmd.valid_args.empty()) {
      std::string words;
      for (const std::string& a : cmd.valid_args) words += (words.empty() ? "" : " ") + a;
      s += " \\\n    " + SingleQuote("1:argument:(" + words + ")");
    } else if (cmd.args_are_paths) {
      s += " \\\n    '*:file:_files'";
    }
    s += "\n";
  }
  s += "}\n\n";
  for (const Command* c : subs) writeFunction(s, *c, descriptions);
}

}  // namespace

Error GenZshCompletion(Command& root, std::ostream& out, bool descriptions) {
  root.initDefaults();
  std::string s = "#compdef " + root.name() + "\n";
  s += "# zsh completion for " + root.name() + "\n\n";
  writeFunction(s, root, descriptions);
  // Loaded through the function path, the file is the body of the function
  // named after it; sourced, it defines the functions and registers itself.
  const std::string fn = completion_internal::FunctionName(root);
  s += "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n";
  s += "  " + fn + " \"$@\"\n";
  s += "else\n";
  s += "  compdef " + fn + " " + root.name() + "\n";
  s += "fi\n";
  return completion_internal::Write(out, s);
}

}  // namespace ferni::lib::cli
