// How commands get their configuration: from a named file, standard input or
// a Voviridod in the working directory, through the config adapter chosen by
// name or by the file's name, as a JSON document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/commands.h"
#include "lib/base/error.h"
#include "lib/log/logger.h"

namespace ferni::cmd {

// The largest configuration read from a file or standard input.
inline constexpr size_t kMaxConfigSize = 256 << 20;

struct LoadedConfig {
  std::string json;     // empty: there is no configuration
  std::string file;     // the file used: "" for none, "-" for standard input
  std::string adapter;  // the adapter used; empty when the document was JSON
};

// loadConfigWithLogger with the default logger of the moment.
Result<LoadedConfig> LoadConfig(std::string_view config_file, std::string_view adapter_name);
// Without a logger nothing is logged.
Result<LoadedConfig> loadConfigWithLogger(const std::optional<lib::log::Logger>& logger, std::string_view config_file,
                                          std::string_view adapter_name);

// Whether the Voviridod adapter applies to this file and adapter name.
bool isVoviridod(std::string_view config_file, std::string_view adapter_name);

// The file that adapt and validate read: the given one, else "Voviridod" when
// the working directory holds one and the adapter exists.
Result<std::string> configFileWithRespectToDefault(const std::optional<lib::log::Logger>& logger,
                                                   std::string_view config_file);

// Loads every file of the command's "envfile" flag, in order.
Error handleEnvFileFlag(const Flags& flags);

// All of standard input, at most max_bytes.
Result<std::string> readStdin(size_t max_bytes);

}  // namespace ferni::cmd
