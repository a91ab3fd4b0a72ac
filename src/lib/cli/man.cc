/*
 * Renders commands as roff manual pages and writes a tree of them to disk. GenManTree walks the
 * commands and passes each one to GenManPage, which builds the page section by section in one
 * string. Free text goes through the escaping helpers on the way, while requests and font changes
 * are appended raw. The page title, the cross references and the file names all come from
 * pageName, so they agree with each other.
 */
#include "lib/cli/man.h"

#include "lib/base/files.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/cli/command.h"

namespace ferni::lib::cli {

namespace {

// Text for a roff line: backslashes escaped, and a leading dot or quote kept
// from reading as a request.
std::string roffText(std::string_view s) {
  std::string out;
  // The zero-width \& makes the line start with something other than a control character. Only the
  // first character is checked, which is why appendProse splits its text into lines before
  // calling.
  if (!s.empty() && (s[0] == '.' || s[0] == '\'')) out += "\\&";
  for (char c : s) {
    if (c == '\\') out += "\\e";
    else out.push_back(c);
  }
  return out;
}

// The same for option names, where a hyphen must print as one.
std::string roffOption(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '-') out += "\\-";
    else if (c == '\\') out += "\\e";
    else out.push_back(c);
  }
  return out;
}

// Keeps a header field with spaces as one .TH argument, and an empty one as "" so that the fields
// after it hold their positions.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? "\\(dq" : std::string(1, c);
  return out + "\"";
}

std::string pageName(const Command& cmd, std::string_view separator) {
  // With "-" as separator, the path "tool user add" becomes "tool-user-add".
  return ReplaceAll(cmd.commandPath(), " ", separator);
}

// Paragraphs of free text: blank lines start a new paragraph; other lines
// are kept as written.
void appendProse(std::string& out, std::string_view text) {
  bool pending_break = false;
  bool started = false;
  for (std::string_view line : Split(text, "\n")) {
    std::string_view trimmed_right = TrimRight(line, " \t\r");
    if (trimmed_right.empty()) {
      // Blank lines only note a break, which is written when more text follows. Leading and
      // trailing blanks thus vanish and a run of them gives one .PP: "\na\n\n\nb\n" becomes "a",
      // ".PP", "b".
      pending_break = started;
      continue;
    }
    if (pending_break) out += ".PP\n";
    pending_break = false;
    started = true;
    out += roffText(trimmed_right);
    out += "\n";
  }
}

void appendOptions(std::string& out, const FlagSet& flags) {
  for (const auto& f : flags.flags()) {
    // .TP takes the next line as the tag and what follows as its body, so the whole tag, such as
    // -c, --config=string, must stay on one line.
    out += ".TP\n";
    if (f->shorthand()) out += "\\fB" + roffOption(std::string("-") + f->shorthand()) + "\\fP, ";
    out += "\\fB" + roffOption("--" + f->name()) + "\\fP";
    std::string_view type = FlagTypeName(f->type());
    if (!type.empty()) out += "=\\fI" + std::string(type) + "\\fP";
    out += "\n";
    std::string usage = roffText(f->usage());
    // A boolean's default is never shown, and "[]" is the text of an empty list. An integer
    // default of 0 does appear, as its text is "0".
    bool show_default = f->takesValue() && !f->defaultText().empty() && f->defaultText() != "[]";
    if (show_default)
      usage += " (default " +
               roffText(f->type() == FlagType::kString ? Quote(f->defaultText()) : f->defaultText()) + ")";
    // A flag without help text still needs a body line, and \& supplies one that prints nothing.
    out += usage.empty() ? std::string("\\&") : usage;
    out += "\n";
  }
}

}  // namespace

std::string GenManPage(const Command& cmd, const ManHeader& header, std::string_view separator) {
  std::string out;
  out += ".nh\n";
  out += ".TH " + quoted(header.title) + " " + quoted(header.section) + " " + quoted(header.date) + " " +
         quoted(header.source) + " " + quoted(header.manual) + "\n";
  out += ".SH NAME\n";
  out += roffText(pageName(cmd, separator)) + " \\- " + roffText(cmd.short_text) + "\n";

  out += ".SH SYNOPSIS\n";
  if (cmd.runnable()) out += "\\fB" + roffText(cmd.useLine()) + "\\fP\n";
  // Filled text would run the two synopsis forms together on one line; the break is needed only
  // when both are present.
  if (cmd.runnable() && cmd.hasSubCommands()) out += ".br\n";
  if (cmd.hasSubCommands()) out += "\\fB" + roffText(cmd.commandPath()) + " [command]\\fP\n";

  out += ".SH DESCRIPTION\n";
  std::string_view description = cmd.long_text.empty() ? cmd.short_text : cmd.long_text;
  appendProse(out, description);

  if (!cmd.flags().empty()) {
    out += ".SH OPTIONS\n";
    appendOptions(out, cmd.flags());
  }

  if (!cmd.example.empty()) {
    // No-fill mode keeps the example's line breaks; .RE and .fi below undo the indent and the mode
    // in reverse order.
    out += ".SH EXAMPLE\n.PP\n.nf\n.RS\n";
    for (std::string_view line : Split(TrimRight(cmd.example, "\n"), "\n")) out += roffText(line) + "\n";
    out += ".RE\n.fi\n";
  }

  std::vector<std::string> related;
  // The parent comes first, and the root has none. Unavailable subcommands are left out, matching
  // the pages that GenManTree skips.
  if (cmd.parent()) related.push_back(pageName(*cmd.parent(), separator));
  for (const Command* c : cmd.sortedCommands())
    if (c->isAvailable()) related.push_back(pageName(*c, separator));
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); ++i) {
      out += "\\fB" + roffText(related[i]) + "\\fP(" + roffText(header.section) + ")";
      out += i + 1 < related.size() ? ",\n" : "\n";
    }
  }
  return out;
}

Error GenManTree(Command& root, const ManHeader& header, std::string_view dir, std::string_view separator) {
  // Runs before the walk, so that the pages describe the tree as it stands after this call.
  root.initDefaults();
  // A local struct gives the recursion a name to call; its references and views last only for this
  // call.
  struct Walker {
    const ManHeader& header;
    std::string_view dir;
    std::string_view separator;
    Error walk(const Command& cmd) const {
      for (const auto& c : cmd.commands()) {
        // Skipping a command skips everything below it too. The root itself is not tested, so its
        // page is written in any case.
        if (!c->isAvailable()) continue;
        // The first failure ends the whole walk, and pages written before it stay in dir.
        if (Error err = walk(*c)) return err;
      }
      std::string file = PathJoin(dir, pageName(cmd, separator) + "." + header.section);
      return WriteFile(file, GenManPage(cmd, header, separator), 0666);
    }
  };
  return Walker{header, dir, separator}.walk(root);
}

}  // namespace ferni::lib::cli
