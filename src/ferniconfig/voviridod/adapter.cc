/*
 * Runs the adaptation as a chain of parsing, server type setup, layout check and encoding, in
 * which the first error ends the run and leaves the JSON empty. Warnings gathered up to that point
 * stay in the result.
 */
#include "ferniconfig/voviridod/adapter.h"

#include <any>

#include "ferniconfig/voviridod/formatter.h"
#include "lib/base/strings.h"

namespace ferni::ferniconfig::voviridod {
namespace {

constexpr std::string_view kDefaultFilename = "Voviridod";

std::string filenameOption(const AdapterOptions& options) {
  auto it = options.find("filename");
  if (it != options.end()) {
    // The pointer form of any_cast gives null for another type instead of throwing, so a const
    // char* option falls back to the default name, as an empty string does.
    if (const std::string* name = std::any_cast<std::string>(&it->second); name && !name->empty()) return *name;
  }
  return std::string(kDefaultFilename);
}

}  // namespace

AdaptResult Adapter::Adapt(std::string_view body, const AdapterOptions& options) const {
  AdaptResult result;
  if (!server_type) {
    result.error = lib::Error("no server type");
    return result;
  }
  const std::string filename = filenameOption(options);
  ParseResult parsed = Parse(filename, body);
  if (parsed.error) {
    result.error = parsed.error;
    return result;
  }
  SetupResult setup = server_type->Setup(parsed.blocks, options);
  // Taken before the error check, so a failed setup still reports its warnings.
  result.warnings = std::move(setup.warnings);
  if (setup.error) {
    result.error = setup.error;
    return result;
  }
  if (std::optional<Warning> w = FormattingDifference(filename, body)) result.warnings.push_back(std::move(*w));
  lib::Result<std::string> json = setup.config.encode();
  if (!json.ok()) {
    result.error = json.error();
    return result;
  }
  result.json = std::move(*json);
  return result;
}

std::optional<Warning> FormattingDifference(std::string_view filename, std::string_view body) {
  const std::string normalized = lib::ReplaceAll(body, "\r\n", "\n");
  const std::string formatted = Format(normalized);
  if (formatted == normalized) return std::nullopt;
  int line = 1;
  // Counts the newlines up to the first difference. If the body lacks just its final newline, the
  // loop runs to the end and reports the last line.
  for (size_t i = 0; i < normalized.size(); i++) {
    if (i >= formatted.size() || formatted[i] != normalized[i]) break;
    if (normalized[i] == '\n') line++;
  }
  return Warning{.file = std::string(filename),
                 .line = line,
                 .message = "Voviridod input is not formatted; run 'ferni fmt --overwrite' to fix inconsistencies"};
}

}  // namespace ferni::ferniconfig::voviridod
