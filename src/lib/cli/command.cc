/*
 * Builds the command tree, picks the command that the arguments name and runs it. execute first
 * adds the built-in help and version pieces, then find walks down the tree, and runParsed parses
 * flags, answers help and version requests, checks the argument rule and calls the run hook.
 * Errors from either stage come back to execute, which passes them to report and returns them.
 * Output streams, templates and silence settings are looked up through the parent chain, so a
 * value on the root reaches the commands below.
 */
#include "lib/cli/command.h"

#include <algorithm>
#include <iostream>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::lib::cli {

namespace {

const Template& defaultHelpTemplate() {
  static const Template t = *Template::Parse("{{help}}");
  return t;
}

const Template& defaultVersionTemplate() {
  static const Template t = *Template::Parse("{{name}} version {{version}}\n");
  return t;
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The index of the first argument that could be a command word: not a flag,
// not the value of a flag of cmd, not after "--". -1 when there is none.
int firstWordIndex(const Command& cmd, std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return -1;
    if (a.size() < 2 || a[0] != '-') return static_cast<int>(i);
    if (a.find('=') != std::string_view::npos) continue;
    const Flag* f = a[1] == '-' ? cmd.flags().lookup(a.substr(2))
                                : (a.size() == 2 ? cmd.flags().lookupShorthand(a[1]) : nullptr);
    // A flag that cmd doesn't know is taken to have no value, so for "-w run" the scan at the root
    // goes on to "run" although -w belongs to run.
    if (f && f->takesValue()) ++i;
  }
  return -1;
}

}  // namespace

// ---- the tree ----

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // The child must not be null. Each node has its own unique_ptr, so the returned reference stays
  // valid when children_ grows.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::vector<const Command*> Command::sortedCommands() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

const Command& Command::root() const { return parent_ ? parent_->root() : *this; }
Command& Command::root() { return parent_ ? parent_->root() : *this; }

std::string Command::name() const {
  std::string_view u = use;
  size_t start = u.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  u.remove_prefix(start);
  return std::string(u.substr(0, u.find(' ')));
}

std::string Command::commandPath() const { return parent_ ? parent_->commandPath() + " " + name() : name(); }

std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " : std::string();
  line += trimRightSpace(use);
  if (!disable_flags_in_use_line && !flags_.empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::isAvailable() const {
  if (is_help_command_) return false;
  if (runnable()) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->isAvailable(); });
}

bool Command::usageSilenced() const { return silence_usage || (parent_ && parent_->usageSilenced()); }
bool Command::errorsSilenced() const { return silence_errors || (parent_ && parent_->errorsSilenced()); }

Command* Command::childNamed(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name() == name) return c.get();
  return nullptr;
}

// ---- output and texts ----

std::ostream& Command::out() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

Error Command::setHelpTemplate(std::string_view text) {
  Result<Template> t = Template::Parse(text);
  // Returning before the assignment keeps the previous template when the text doesn't parse.
  if (!t) return t.error();
  help_template_ = std::move(*t);
  return {};
}

Error Command::setVersionTemplate(std::string_view text) {
  Result<Template> t = Template::Parse(text);
  if (!t) return t.error();
  version_template_ = std::move(*t);
  return {};
}

std::string Command::helpText() const {
  // The nearest template wins, but it is rendered for this command, not for the one that holds it.
  for (const Command* c = this; c; c = c->parent_)
    if (c->help_template_) return c->help_template_->render(*this);
  return defaultHelpTemplate().render(*this);
}

std::string Command::versionText() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->version_template_) return c->version_template_->render(*this);
  return defaultVersionTemplate().render(*this);
}

// ---- running ----

void Command::initDefaults() {
  if (!parent_ && hasSubCommands() && !childNamed("help")) {
    auto help = std::make_unique<Command>("help [command]");
    help->short_text = "Help about any command";
    help->long_text = Sprintf("Help provides help for any command in the application.\n"
                              "Simply type %s help [path to command] for full details.",
                              name());
    help->is_help_command_ = true;
    help->run = [](Command& cmd, std::span<const std::string> args) -> Error {
      Found found = cmd.root().find(args);
      // A root with its own argument rule gets no error from find for an unknown word, so ending
      // at the root although words were given is checked too.
      if (found.err || (!args.empty() && found.cmd == &cmd.root()))
        return Errorf("unknown help topic %q", Join(args, " "));
      found.cmd->initDefaults();
      cmd.out() << found.cmd->helpText();
      return {};
    };
    addCommand(std::move(help));
  }
  if (!flags_.lookup("help")) {
    // When the command already has an h shorthand, 0 is passed in its place so that the two don't
    // clash.
    flags_.Bool("help", flags_.lookupShorthand('h') ? 0 : 'h', false, "help for " + name());
  }
  if (!parent_ && !version.empty() && !flags_.lookup("version")) {
    flags_.Bool("version", flags_.lookupShorthand('v') ? 0 : 'v', false, "version for " + name());
  }
  // Comes last so that the help command added above gets its own help flag as well.
  for (auto& c : children_) c->initDefaults();
}

Command::Found Command::find(std::span<const std::string> args) {
  Found found{this, std::vector<std::string>(args.begin(), args.end()), {}};
  while (true) {
    // The remaining arguments are scanned again with the flags of the command just reached. For
    // "run --config storage", "run" is removed first; then --config is known to take a value, so
    // "storage" is skipped and the walk ends at run.
    int i = firstWordIndex(*found.cmd, found.rest);
    if (i < 0) break;
    Command* child = found.cmd->childNamed(found.rest[static_cast<size_t>(i)]);
    if (!child) {
      // A command without subcommands, or with its own rule, leaves the word in rest as a
      // positional argument for runParsed to check.
      if (found.cmd->hasSubCommands() && !found.cmd->args)
        found.err = Errorf("unknown command %q for %q", found.rest[static_cast<size_t>(i)], found.cmd->commandPath());
      break;
    }
    found.rest.erase(found.rest.begin() + i);
    found.cmd = child;
  }
  return found;
}

Error Command::execute(std::span<const std::string> args) {
  // Must precede find, or the word "help" would name no child.
  initDefaults();
  Found found = find(args);
  if (found.err) {
    found.cmd->report(found.err, true);
    return found.err;
  }
  bool found_by_tree = false;
  Error err = found.cmd->runParsed(found.rest, found_by_tree);
  if (err) found.cmd->report(err, found_by_tree);
  return err;
}

Error Command::runParsed(std::span<const std::string> arguments, bool& found_by_tree) {
  found_by_tree = true;
  if (Error err = flags_.parse(arguments)) return err;
  // Answered before the argument rule, so a command that requires arguments can show its help
  // without them.
  if (flags_.getBool("help").valueOr(false)) {
    out() << helpText();
    return {};
  }
  if (!parent_ && !version.empty() && flags_.getBool("version").valueOr(false)) {
    out() << versionText();
    return {};
  }
  if (!run) {
    out() << helpText();
    return {};
  }
  // The conditional yields a temporary, and binding it to the const reference keeps it alive to
  // the end of the function.
  const PositionalArgs& rule = args ? args : (hasSubCommands() ? NoArgs() : ArbitraryArgs());
  if (Error err = rule(*this, flags_.args())) return err;
  // From here an error belongs to the run hook, so report adds no help hint.
  found_by_tree = false;
  return run(*this, flags_.args());
}

void Command::report(const Error& err, bool found_by_tree) const {
  if (errorsSilenced()) return;
  // The parameter err hides the member function, hence the explicit this.
  std::ostream& e = this->err();
  e << "Error: " << err.message() << "\n";
  // Usage follows errors from the run hook too; only the shorter hint is limited to errors found
  // by the tree.
  if (!usageSilenced()) e << usageText() << "\n";
  else if (found_by_tree) e << "Run '" << commandPath() << " --help' for usage.\n";
}

}  // namespace ferni::lib::cli
