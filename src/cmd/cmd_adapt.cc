// adapt and validate.
#include <memory>

#include "cmd/config_loading.h"
#include "cmd/utility_commands.h"
#include "ferni/config.h"
#include "ferni/config_access.h"
#include "ferni/lifecycle.h"
#include "ferniconfig/configadapters.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/json/encode.h"
#include "lib/log/logger.h"

namespace ferni::cmd {

namespace log = lib::log;

namespace {

constexpr std::string_view kNoInputFile =
    "input file required when there is no Voviridod in current directory (use --config flag)";

// Decodes a document strictly as a load would (without its "@id" members)
// and validates it.
Error decodeAndValidate(std::string_view json, bool prefix_validation_error) {
  // The "@id" members go first, since the strict decoder would otherwise meet members that the
  // configuration types need not know.
  Result<std::string> stripped = RemoveMetaFields(json);
  if (!stripped) return lib::Errorf("decoding config: %v", stripped.error());
  auto cfg = std::make_shared<Config>();
  if (Error err = lib::json::StrictUnmarshalJSON(*stripped, *cfg)) return lib::Errorf("decoding config: %v", err);
  // The flag changes only the wording: adapt gets "validation: " in front of the message, validate
  // gets it as it is. Decoding failures carry "decoding config: " for both.
  if (Error err = Validate(cfg)) return prefix_validation_error ? lib::Errorf("validation: %v", err) : err;
  return {};
}

}  // namespace

// Each step returns exit code 1 at its first failure, so nothing reaches standard output until the
// adapter has succeeded.
CommandResult cmdAdaptConfig(const Flags& flags) {
  const std::string config_flag = flags.String("config");
  const std::string adapter_name = flags.String("adapter");
  const bool pretty = flags.Bool("pretty");
  const bool validate = flags.Bool("validate");

  Result<std::string> file = configFileWithRespectToDefault(log::Log(), config_flag);
  if (!file) return {1, file.error()};
  // An empty name is not an error from the lookup: it means that no file was given or found, and
  // is reported here.
  if (file->empty()) return {1, Error(std::string(kNoInputFile))};
  if (Error err = handleEnvFileFlag(flags)) return {1, err};

  if (adapter_name.empty())
    return {1, Error("adapter name is required (use --adapt flag or leave unspecified for default)")};
  const ferniconfig::Adapter* adapter = ferniconfig::GetAdapter(adapter_name);
  if (!adapter) return {1, lib::Errorf("unrecognized config adapter: %s", adapter_name)};

  // A lone "-" selects standard input. Both sources are held to the same size limit.
  Result<std::string> input = *file == "-" ? readStdin(kMaxConfigSize) : lib::ReadFile(*file, kMaxConfigSize);
  if (!input) return {1, lib::Errorf("reading input file: %v", input.error())};

  ferniconfig::AdapterOptions options;
  // The adapter gets the name as chosen, so input from standard input goes by "-".
  options["filename"] = *file;
  ferniconfig::AdaptResult adapted = adapter->Adapt(*input, options);
  if (adapted.error) return {1, adapted.error};

  // Indenting touches only this printed copy; validation below still reads adapted.json.
  std::string output = adapted.json;
  if (pretty) {
    output.clear();
    if (Error err = lib::json::Indent(output, adapted.json, "", "\t")) return {1, err};
  }
  // The JSON is printed before the warnings and the validation, so a configuration that fails
  // validation has already been printed when the command returns 1.
  writeStdout(output + "\n");

  const log::Logger logger = log::Log().Named(adapter_name);
  for (const ferniconfig::Warning& w : adapted.warnings) {
    // With directive "tls" and message "unused" the text is "tls: unused"; without a directive the
    // message stands alone.
    std::string message = w.directive.empty() ? w.message : lib::Sprintf("%s: %s", w.directive, w.message);
    logger.Warn(message, log::String("file", w.file), log::Int("line", w.line));
  }

  if (!validate) return {};
  if (Error err = decodeAndValidate(adapted.json, true)) return {1, err};
  return {};
}

CommandResult cmdValidateConfig(const Flags& flags) {
  const std::string config_flag = flags.String("config");
  const std::string adapter_name = flags.String("adapter");
  if (Error err = handleEnvFileFlag(flags)) return {1, err};

  Result<std::string> file = configFileWithRespectToDefault(log::Log(), config_flag);
  if (!file) return {1, file.error()};
  if (file->empty()) return {1, Error(std::string(kNoInputFile))};

  // Unlike adapt, an empty adapter name is passed on here for LoadConfig to deal with.
  Result<LoadedConfig> loaded = LoadConfig(*file, adapter_name);
  if (!loaded) return {1, loaded.error()};
  // Works on the JSON that LoadConfig produced, so adapted and native input go through the same
  // check.
  if (Error err = decodeAndValidate(loaded->json, false)) return {1, err};
  writeStdout("Valid configuration\n");
  return {};
}

}  // namespace ferni::cmd
