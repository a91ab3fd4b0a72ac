/*
 * Turns a file name and an adapter name into a JSON configuration. The text comes from standard
 * input, the named file or, when no file is named, a default file in the working directory. The
 * file's name can select the adapter if none is given; adapter output is taken as the JSON, while
 * text without an adapter is parsed as a check and passed on unchanged. Separate helpers find the
 * default file without reading it and load environment files.
 */
#include "cmd/config_loading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/envfile.h"
#include "ferniconfig/configadapters.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/parse.h"
#include "lib/json/syntax_error.h"

namespace ferni::cmd {

namespace log = lib::log;

namespace {

constexpr std::string_view kVoviridodAdapter = "voviridod";
constexpr std::string_view kDefaultVoviridod = "Voviridod";

// One log entry per adapter warning.
void logWarnings(const log::Logger& logger, std::span<const ferniconfig::Warning> warnings,
                 const std::vector<log::Field>& extra) {
  // A directive prefixes the message: directive d with message w gives "d: w". The fields in extra
  // come before file and line.
  for (const ferniconfig::Warning& w : warnings) {
    std::string message = w.directive.empty() ? w.message : lib::Sprintf("%s: %s", w.directive, w.message);
    std::vector<log::Field> fields = extra;
    fields.push_back(log::String("file", w.file));
    fields.push_back(log::Int("line", w.line));
    logger.Warn(message, fields);
  }
}

}  // namespace

Result<std::string> readStdin(size_t max_bytes) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before data arrives; that is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", "/dev/stdin");
    }
    if (n == 0) return out;
    // Checked before appending, so out never grows past the limit. Input of exactly max_bytes
    // passes and is returned once the next read gives 0.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return lib::Errorf("read /dev/stdin: input is larger than %d bytes", max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
}

// An explicit voviridod adapter wins over the file name, even for x.json, and another adapter name
// rules the match out. Otherwise the last path component decides, ignoring ASCII case:
// conf/site.voviridod and Voviridod.yaml match, MyVoviridod does not. The .json ending is refused
// before the prefix is looked at, so Voviridod.json is plain JSON.
bool isVoviridod(std::string_view config_file, std::string_view adapter_name) {
  if (adapter_name == kVoviridodAdapter) return true;
  // Backslashes count as separators too, so a Windows-style path is cut to its last component on
  // any platform.
  size_t slash = config_file.find_last_of("/\\");
  std::string base = lib::ToLowerASCII(slash == std::string_view::npos ? config_file : config_file.substr(slash + 1));
  if (config_file.empty()) base = ".";
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(base).substr(dot);
  if (ext == ".json") return false;
  return adapter_name.empty() && (base.starts_with("voviridod") || base.ends_with(".voviridod"));
}

Result<LoadedConfig> LoadConfig(std::string_view config_file, std::string_view adapter_name) {
  return loadConfigWithLogger(log::Log(), config_file, adapter_name);
}

Result<LoadedConfig> loadConfigWithLogger(const std::optional<log::Logger>& logger, std::string_view config_file,
                                          std::string_view adapter_name) {
  if (!adapter_name.empty() && config_file.empty())
    return Error("cannot adapt config without config file (use --config)");

  LoadedConfig loaded;
  std::string text;
  std::string adapter(adapter_name);
  if (!config_file.empty()) {
    if (config_file == "-") {
      Result<std::string> in = readStdin(kMaxConfigSize);
      if (!in) return lib::Errorf("reading config from stdin: %v", in.error());
      text = std::move(*in);
      if (logger) logger->Info("using config from stdin");
    } else {
      Result<std::string> in = lib::ReadFile(config_file, kMaxConfigSize);
      if (!in) return lib::Errorf("reading config from file: %v", in.error());
      text = std::move(*in);
      if (logger) logger->Info("using config from file", log::String("file", config_file));
    }
    loaded.file = std::string(config_file);
  } else if (ferniconfig::GetAdapter(kVoviridodAdapter)) {
    // Reached when neither a file nor an adapter was named. A missing default file is no error:
    // text stays empty and so does the resulting json. Other read failures are reported.
    Result<std::string> in = lib::ReadFile(kDefaultVoviridod, kMaxConfigSize);
    if (in) {
      text = std::move(*in);
      loaded.file = std::string(kDefaultVoviridod);
      adapter = std::string(kVoviridodAdapter);
      if (logger) logger->Info("using adjacent Voviridod");
    } else if (!lib::Is(in.error(), lib::ErrNotExist())) {
      return lib::Errorf("reading default Voviridod: %v", in.error());
    }
  }

  // Has to follow the reading, which may have set loaded.file to the default. Standard input is
  // named "-", which does not match, so it is treated as JSON unless an adapter was given.
  if (isVoviridod(loaded.file, adapter)) adapter = std::string(kVoviridodAdapter);

  if (!adapter.empty()) {
    const ferniconfig::Adapter* a = ferniconfig::GetAdapter(adapter);
    if (!a) return lib::Errorf("unrecognized config adapter: %s", adapter);
    ferniconfig::AdapterOptions options;
    options["filename"] = loaded.file;
    ferniconfig::AdaptResult result = a->Adapt(text, options);
    if (result.error) return lib::Errorf("adapting config using %s: %v", adapter, result.error);
    if (logger) {
      logger->Info("adapted config to JSON", log::String("adapter", adapter));
      logWarnings(*logger, result.warnings, {log::String("adapter", adapter)});
    }
    text = std::move(result.json);
    loaded.adapter = adapter;
  } else if (!text.empty()) {
    // The parsed value is dropped, as it serves to check the syntax. Empty text skips this check,
    // so an empty file without an adapter loads as no configuration.
    Result<lib::json::Value> parsed = lib::json::Parse(text);
    if (!parsed) {
      int64_t offset = lib::json::SyntaxErrorOffset(parsed.error());
      // A negative offset means that the error carries no position, so the message leaves it out.
      if (offset >= 0)
        return lib::Errorf(
            "config is not valid JSON: %w, at offset %d; did you mean to use a config adapter (the --adapter flag)?",
            parsed.error(), offset);
      return lib::Errorf("config is not valid JSON: %w; did you mean to use a config adapter (the --adapter flag)?",
                         parsed.error());
    }
  }
  loaded.json = std::move(text);
  return loaded;
}

Result<std::string> configFileWithRespectToDefault(const std::optional<log::Logger>& logger,
                                                   std::string_view config_file) {
  // Without the adapter the default file is not considered, and the empty name goes back as it
  // came.
  if (!config_file.empty() || !ferniconfig::GetAdapter(kVoviridodAdapter)) return std::string(config_file);
  struct stat st;
  if (::stat(std::string(kDefaultVoviridod).c_str(), &st) == 0) {
    if (logger) logger->Info("using adjacent Voviridod");
    return std::string(kDefaultVoviridod);
  }
  // Both codes mean that there is no such file, which yields an empty name instead of an error.
  if (errno == ENOENT || errno == ENOTDIR) return std::string();
  return lib::Errorf("checking if default Voviridod exists: %v",
                     lib::SysErrorFromErrno("stat", kDefaultVoviridod));
}

Error handleEnvFileFlag(const Flags& flags) {
  Result<std::vector<std::string>> files = flags.GetStringSlice("envfile");
  if (!files) return lib::Errorf("reading envfile flag: %v", files.error());
  // Stops at the first file that fails; variables loaded from earlier files stay set.
  for (const std::string& file : *files) {
    if (Error err = loadEnvFromFile(file)) return lib::Errorf("loading additional environment variables: %v", err);
  }
  return {};
}

}  // namespace ferni::cmd
