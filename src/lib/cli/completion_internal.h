// What the completion generators share: the commands to cover and quoting.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::cli {

class Command;

namespace completion_internal {

// The commands that completion covers (available ones and the help
// command), the root first and every command before its subcommands.
std::vector<const Command*> Commands(const Command& root);
// The subcommands of cmd that completion offers, by name.
std::vector<const Command*> Subcommands(const Command& cmd);
// A shell identifier from the command path: "_prog_storage_export".
std::string FunctionName(const Command& cmd);
// Inside single quotes for POSIX shells and fish: 'it'\''s'.
std::string SingleQuote(std::string_view s);
// The first line of a text, for one-line descriptions.
std::string_view FirstLine(std::string_view s);
// Writes script to out: "writing completion script: ..." when the stream fails.
Error Write(std::ostream& out, const std::string& script);

}  // namespace completion_internal
}  // namespace ferni::lib::cli
