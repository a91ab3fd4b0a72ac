// Environment files: KEY=VALUE lines that commands load into the process
// environment before they read a configuration.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::cmd {

// The longest line an environment file may have.
inline constexpr size_t kMaxEnvFileLine = 64 * 1024;

// Reads the variables of an environment file; a later line for the same name
// replaces an earlier one. Per line (lines end at a line feed; a carriage
// return before it is dropped):
//   - blank lines and lines starting with # are skipped; "export " before
//     the name is allowed;
//   - an unquoted value ends at the first #, trailing blanks removed;
//   - a value in single or double quotes keeps # and blanks, may span lines
//     and ends at the first quote not preceded by a backslash; in a value
//     that spans lines, a backslash before the quote stands for the quote
//     (on one line the text between the quotes is taken as written); after
//     the closing quote only blanks and a # comment may follow.
// Errors name the line, counting every line of the file from 1.
lib::Result<std::map<std::string, std::string>> parseEnvFile(std::string_view text);

// Sets the variables of the file at path that the environment does not
// have yet (an empty value counts as present), then recomputes the
// directories that depend on the environment.
lib::Error loadEnvFromFile(const std::string& path);

}  // namespace ferni::cmd
