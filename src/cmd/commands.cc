/*
 * Keeps a process-wide table of commands and turns them into a tree of library nodes that can be
 * run. Registering a command checks it, stores it under the registry's lock and queues an option
 * on the root factory; building the tree later runs the options, which create the nodes. When a
 * node runs, its hook hands the parsed flags to the command's function and folds the returned code
 * and error into one Error.
 */
#include "cmd/commands.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "ferni/modules.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/log/logger.h"
#include "lib/regex/regex.h"

namespace ferni::cmd {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Command, std::less<>> commands;
};

// Created on first use, so registration works whatever order static initializers run in, and never
// deleted, so it outlives static destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The first alternative admits one-character names, since the second needs at least two. In x-y-z
// the group matches x- and y-, then z closes the name; a--b fails because a group must start with
// a letter or digit.
bool validCommandName(std::string_view name) {
  static const lib::regex::Regex* pattern =
      new lib::regex::Regex(lib::regex::Regex::MustCompile("^[a-z0-9]$|^([a-z0-9]+-?[a-z0-9]*)+[a-z0-9]$"));
  return pattern->MatchString(name);
}

// Checks a registration; the caller holds the registry's write lock.
void checkCommand(const Registry& r, const Command& cmd) {
  if (cmd.name.empty()) Panic("command name is required");
  if (!cmd.func && !cmd.tree_func) Panic("command function missing");
  if (cmd.short_text.empty()) Panic("command short string is required");
  // Without this check, emplace would silently keep the old entry for a taken name.
  if (r.commands.count(cmd.name)) Panic("command already registered: " + cmd.name);
  if (!validCommandName(cmd.name)) Panic("invalid command name");
}

}  // namespace

// ---- Flags ----

std::string Flags::String(std::string_view name) const {
  const lib::cli::Flag* f = set_->lookup(name);
  if (!f) Panic(lib::Sprintf("flag accessed but not defined: %s", set_->normalize(name)));
  return f->valueText();
}

bool Flags::Bool(std::string_view name) const { return lib::ParseBool(String(name)).valueOr(false); }

int64_t Flags::Int(std::string_view name) const { return lib::ParseInt(String(name), 0, 64).valueOr(0); }

// ---- registration ----

std::unique_ptr<lib::cli::Command> commandToNode(const Command& cmd) {
  auto node = std::make_unique<lib::cli::Command>(cmd.name + " " + cmd.usage);
  node->short_text = cmd.short_text;
  node->long_text = cmd.long_text;
  if (cmd.tree_func) {
    cmd.tree_func(*node);
    return node;
  }
  node->run = WrapCommandFuncForTree(cmd.func);
  if (cmd.flags) cmd.flags(node->flags());
  return node;
}

void RegisterCommand(Command cmd) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  checkCommand(r, cmd);
  // The option captures its own copy because cmd is moved into the map below.
  rootCommandFactory().addOption(
      [cmd](lib::cli::Command& root) { root.addCommand(commandToNode(cmd)); });
  std::string name = cmd.name;
  r.commands.emplace(std::move(name), std::move(cmd));
}

// Queues no option. Build holds no registry lock, so an option may call this while the tree is
// being built.
void recordCommands(const std::vector<Command>& cmds) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (const Command& cmd : cmds) {
    checkCommand(r, cmd);
    r.commands.emplace(cmd.name, cmd);
  }
}

// ---- running ----

Error exitError(int code, Error err) {
  std::string text = err ? err.message() : lib::Sprintf("exiting with status %d", code);
  ExitError payload;
  payload.exit_code = code;
  payload.err = err;
  return Error::WithPayload(std::move(text), std::move(payload), err);
}

lib::cli::Command::RunFunc WrapCommandFuncForTree(CommandFunc f) {
  return [f = std::move(f)](lib::cli::Command& node, std::span<const std::string>) -> Error {
    CommandResult result = f(Flags(node.flags()));
    if (result.err) {
      lib::log::Log().Error(result.err.message());
      node.silence_errors = true;
    }
    // A failure code must fail the process even when no error came with it.
    if (result.code > 1 || (result.code == 1 && !result.err)) return exitError(result.code, result.err);
    // An error with code 0 or 1 passes through without an exit code attached.
    return result.err;
  };
}

std::unique_ptr<lib::cli::Command> RootCommandFactory::Build() const {
  std::unique_ptr<lib::cli::Command> root = constructor_();
  for (const Option& option : options_) option(*root);
  return root;
}

}  // namespace ferni::cmd
