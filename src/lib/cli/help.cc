/*
 * Turns a Command into help text, either in the fixed layout of UsageText and DefaultHelp or
 * through a Template. Template::Parse cuts the text once into literal and field pieces and reports
 * bad placeholders then, so render has no failure to return. The usage and help fields call the
 * two layout functions, and DefaultHelp in turn ends with UsageText.
 */
#include "lib/cli/help.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lib/base/format.h"
#include "lib/cli/command.h"

namespace ferni::lib::cli {

namespace {

// Returns a view into its argument, so the result must be copied before that text goes away.
std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Template> Template::Parse(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Field>, 9> kFields{{
      {"name", Field::kName},
      {"path", Field::kPath},
      {"use_line", Field::kUseLine},
      {"short", Field::kShort},
      {"long", Field::kLong},
      {"example", Field::kExample},
      {"version", Field::kVersion},
      {"usage", Field::kUsage},
      {"help", Field::kHelp},
  }};
  Template t;
  // Collects plain text across escapes until a field or the end flushes it, so "a{{{{b" becomes
  // the single piece "a{{b".
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      literal.append(text.substr(i));
      break;
    }
    literal.append(text.substr(i, open - i));
    // Has to be tested before looking for a field, or the second pair of braces would be read as
    // part of a key. After the escape, "name}}" is plain text, since closing braces matter only
    // behind an opening pair.
    if (text.substr(open, 4) == "{{{{") {
      literal.append("{{");
      i = open + 4;
      continue;
    }
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Error("template: unclosed action");
    std::string_view key = text.substr(open + 2, close - open - 2);
    // The key must match exactly: "{{ name }}" fails because of its spaces, and "{{}}" because of
    // its empty key.
    auto it = std::find_if(kFields.begin(), kFields.end(), [&](const auto& f) { return f.first == key; });
    if (it == kFields.end()) return Errorf("template: unknown field %q", key);
    // The exchange leaves literal empty for the text after this field.
    if (!literal.empty()) t.pieces_.push_back({Field::kText, std::exchange(literal, {})});
    t.pieces_.push_back({it->second, {}});
    i = close + 2;
  }
  if (!literal.empty()) t.pieces_.push_back({Field::kText, std::move(literal)});
  return t;
}

std::string Template::render(const Command& cmd) const {
  std::string out;
  // Inserted values are not scanned again, so braces in a command's own description come out as
  // written.
  for (const Piece& p : pieces_) {
    switch (p.field) {
      case Field::kText: out += p.text; break;
      case Field::kName: out += cmd.name(); break;
      case Field::kPath: out += cmd.commandPath(); break;
      case Field::kUseLine: out += cmd.useLine(); break;
      case Field::kShort: out += cmd.short_text; break;
      case Field::kLong: out += cmd.long_text; break;
      case Field::kExample: out += cmd.example; break;
      case Field::kVersion: out += cmd.root().version; break;
      case Field::kUsage: out += UsageText(cmd); break;
      case Field::kHelp: out += DefaultHelp(cmd); break;
    }
  }
  return out;
}

std::string UsageText(const Command& cmd) {
  std::string out = "Usage:";
  if (cmd.runnable()) out += "\n  " + cmd.useLine();
  if (cmd.hasSubCommands()) out += "\n  " + cmd.commandPath() + " [command]";
  if (!cmd.example.empty()) out += "\n\nExamples:\n" + cmd.example;

  // Filled once, because it decides both the command section and the closing hint.
  std::vector<const Command*> listed;
  for (const Command* c : cmd.sortedCommands())
    if (c->isAvailable() || c->isHelpCommand()) listed.push_back(c);
  if (!listed.empty()) {
    size_t width = 0;
    for (const Command* c : listed) width = std::max(width, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      std::string name = c->name();
      out += "\n  " + name;
      // The subtraction cannot wrap, as width is the maximum over these same names. With "run" and
      // "deploy" width is 6, so they get 4 spaces and 1.
      out.append(width - name.size() + 1, ' ');
      out += c->short_text;
    }
  }
  // FlagUsages ends with a line break; trimming it leaves exactly one blank line before the
  // closing hint.
  if (!cmd.flags().empty()) out += "\n\nFlags:\n" + std::string(trimRightSpace(FlagUsages(cmd.flags())));
  if (!listed.empty())
    out += Sprintf("\n\nUse \"%s [command] --help\" for more information about a command.", cmd.commandPath());
  out += "\n";
  return out;
}

std::string DefaultHelp(const Command& cmd) {
  std::string out(trimRightSpace(cmd.long_text.empty() ? cmd.short_text : cmd.long_text));
  // With no description the usage starts at the top, without a blank line before it.
  if (!out.empty()) out += "\n\n";
  if (cmd.runnable() || cmd.hasSubCommands()) out += UsageText(cmd);
  return out;
}

}  // namespace ferni::lib::cli
