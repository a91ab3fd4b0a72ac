// Warnings of the parser (unmatched import globs, empty imported files,
// unusable argument placeholders). They never stop a parse; they go to the
// process's default logger, or to a logger installed with SetWarningLogger
// (tests capture them that way).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferni::ferniconfig::voviridod {

struct LogField {
  std::string key;
  std::variant<std::string, std::vector<std::string>> value;
};

// logger is the logger's name: empty for the default logger, "voviridod" for
// its child.
using WarningLogger =
    std::function<void(std::string_view logger, std::string_view message, std::span<const LogField> fields)>;

// Replaces the warning logger; an empty function restores the default logger.
void SetWarningLogger(WarningLogger logger);

void logWarning(std::string_view logger, std::string_view message, std::span<const LogField> fields = {});

}  // namespace ferni::ferniconfig::voviridod
