// Help and version texts: the default layouts, and the small templates that a
// program uses to put its own text around them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::cli {

class Command;

// Text with placeholders, each replaced by a value of the command that the
// template is rendered for:
//   {{name}}      the command's name          {{path}}     its full command path
//   {{use_line}}  the use line with the path  {{short}}    the one-line description
//   {{long}}      the long description        {{example}}  the example text
//   {{version}}   the version text            {{usage}}    the default usage layout
//   {{help}}      the default help layout (description, blank line, usage)
// "{{{{" stands for a literal "{{".
class Template {
 public:
  // "template: unknown field \"x\"" or "template: unclosed action".
  static Result<Template> Parse(std::string_view text);
  std::string render(const Command& cmd) const;

 private:
  enum class Field { kText, kName, kPath, kUseLine, kShort, kLong, kExample, kVersion, kUsage, kHelp };
  struct Piece {
    Field field;
    std::string text;  // for kText
  };
  std::vector<Piece> pieces_;
};

// "Usage:", the use line, examples, subcommands (alphabetically, the help
// command included), flags and a pointer to per-command help; sections that
// would be empty are left out.
std::string UsageText(const Command& cmd);
// The long description, else the short one, without trailing white space and
// followed by a blank line; then UsageText when the command runs or has
// subcommands.
std::string DefaultHelp(const Command& cmd);

}  // namespace ferni::lib::cli
