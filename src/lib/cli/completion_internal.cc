/*
 * Walks the command tree and builds the names and quoted text that the shell generators put in
 * their scripts. Commands goes depth first through Subcommands, so a command filtered out there
 * takes its whole subtree with it. Write comes last and sends the finished script out in one
 * piece.
 */
#include "lib/cli/completion_internal.h"

#include <ostream>

#include "lib/cli/command.h"

namespace ferni::lib::cli::completion_internal {

namespace {
void collect(const Command& cmd, std::vector<const Command*>& out) {
  out.push_back(&cmd);
  for (const Command* c : Subcommands(cmd)) collect(*c, out);
}
}  // namespace

std::vector<const Command*> Commands(const Command& root) {
  std::vector<const Command*> out;
  collect(root, out);
  return out;
}

std::vector<const Command*> Subcommands(const Command& cmd) {
  std::vector<const Command*> out;
  for (const Command* c : cmd.sortedCommands())
    if (c->isAvailable() || c->isHelpCommand()) out.push_back(c);
  return out;
}

std::string FunctionName(const Command& cmd) {
  std::string out = "_";
  for (char c : cmd.commandPath()) {
    bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(ident ? c : '_');
  }
  return out;
}

std::string SingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Closes the quotes, adds an escaped quote and opens them again.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Without a newline find returns npos, and substr then takes the whole text.
std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

Error Write(std::ostream& out, const std::string& script) {
  out.write(script.data(), static_cast<std::streamsize>(script.size()));
  // Flushing first lets a failure held back by buffering show in the state tested next.
  out.flush();
  if (!out) return Error("writing completion script: output failed");
  return {};
}

}  // namespace ferni::lib::cli::completion_internal
