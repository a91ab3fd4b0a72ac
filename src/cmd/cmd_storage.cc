#include "cmd/cmd_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "cmd/config_loading.h"
#include "cmd/utility_commands.h"
#include "ferni/context.h"
#include "ferni/dirs.h"
#include "ferni/process_runtime.h"
#include "ferni/storage_converter.h"
#include "lib/archive/tar.h"
#include "lib/async/spawn.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/json/record.h"
#include "lib/json/scanner.h"
#include "lib/json/syntax_error.h"
#include "lib/log/logger.h"
#include "morvane/filestorage.h"

namespace ferni::cmd {

namespace {

namespace archive = lib::archive;
using lib::Errorf;

// Of a configuration document, only its storage module.
struct storVal {
  lib::json::RawJSON storage_raw;
};
FERNI_JSON_FIELDS(storVal, (storage_raw, "storage", omitempty, module("ferni.storage", "module")));

Result<storVal> determineStorage(std::string_view config_file, std::string_view adapter) {
  Result<LoadedConfig> loaded = LoadConfig(config_file, adapter);
  if (!loaded) return loaded.error();
  // An empty document too: there is no storage to find in it.
  if (Error err = lib::json::CheckValid(loaded->json))
    return lib::json::MakeSyntaxError("", lib::json::SyntaxErrorOffset(err));
  storVal v;
  if (Error err = lib::json::Unmarshal(loaded->json, v)) return err;
  return v;
}

// The storage a command works on, and the module context that loaded it;
// leaving the scope cancels the context, which cleans up its modules.
struct StorageScope {
  Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<morvane::Storage> storage;

  StorageScope() = default;
  StorageScope(const StorageScope&) = delete;
  StorageScope& operator=(const StorageScope&) = delete;
  ~StorageScope() {
    if (cancel) cancel();
  }
};

Error chooseStorage(storVal& v, StorageScope& scope) {
  auto [ctx, cancel] = Context::NewContext(Context());
  scope.ctx = ctx;
  scope.cancel = std::move(cancel);
  if (v.storage_raw.empty()) {
    // The core's default: a file storage in the data directory.
    scope.storage = std::make_shared<morvane::FileStorage>(AppDataDir());
    return {};
  }
  Result<LoadedModules> loaded = scope.ctx.LoadModule(v, "storage_raw");
  if (!loaded) return loaded.error();
  auto* converter = dynamic_cast<StorageConverter*>(loaded->one.get());
  if (!converter) return Errorf("module %s is not a storage module", GetModuleID(loaded->one.get()));
  Result<std::shared_ptr<morvane::Storage>> storage = converter->MorvaneStorage();
  if (!storage) return storage.error();
  scope.storage = std::move(*storage);
  return {};
}

// Runs a storage operation on the process runtime and waits for it.
template <class T>
T await(lib::async::Task<T> task) {
  return lib::async::SpawnFuture(ProcessRuntime().NextLoop().Executor(), std::move(task)).get();
}

int64_t roundedSeconds(const lib::Time& t) { return t.Unix() + (t.Nanosecond() >= 500'000'000 ? 1 : 0); }

void warnVanished(const std::string& key) {
  lib::log::Log().Warn(lib::Sprintf("key: %s removed while export is in-progress", key));
}

// Creates or truncates the archive file. It holds private keys, so it is
// for its owner's eyes only, also when it existed before.
Result<int> openOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lib::SysErrorFromErrno("open", path);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    Error err = lib::SysErrorFromErrno("chmod", path);
    ::close(fd);
    return err;
  }
  return fd;
}

archive::ReadFunc fdReader(int fd, std::string name) {
  return [fd, name = std::move(name)](std::span<char> buf) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return lib::SysErrorFromErrno("read", name);
    }
  };
}

}  // namespace

CommandResult cmdExportStorage(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string output = flags.String("output");
  if (config.empty()) return {1, Error("--config is required")};
  if (output.empty()) return {1, Error("--output is required")};

  Result<storVal> v = determineStorage(config, "");
  if (!v) return {1, v.error()};
  StorageScope scope;
  if (Error err = chooseStorage(*v, scope)) return {1, err};
  const lib::async::Ctx& ctx = scope.ctx.ctx();

  Result<std::vector<std::string>> keys = await(scope.storage->List(ctx, "", true));
  if (!keys) return {1, keys.error()};

  int fd = STDOUT_FILENO;
  std::string out_name = "standard output";
  std::optional<lib::UniqueFd> file;
  if (output != "-") {
    Result<int> opened = openOutputFile(output);
    if (!opened) return {1, Errorf("opening output file: %v", opened.error())};
    file.emplace(*opened);
    fd = *opened;
    out_name = output;
  }
  archive::TarWriter tar([fd, &out_name](std::string_view data) { return lib::WriteAll(fd, data, out_name); });

  for (const std::string& key : *keys) {
    Result<morvane::KeyInfo> info = await(scope.storage->Stat(ctx, key));
    if (!info) {
      if (!lib::Is(info.error(), lib::ErrNotExist())) return {3, info.error()};
      warnVanished(key);
      continue;
    }
    if (!info->IsTerminal) continue;
    Result<std::string> value = await(scope.storage->Load(ctx, key));
    if (!value) {
      if (!lib::Is(value.error(), lib::ErrNotExist())) return {3, value.error()};
      warnVanished(key);
      continue;
    }
    archive::TarHeader header;
    header.name = key;
    header.type = archive::kTypeReg;
    header.mode = 0600;
    header.size = static_cast<int64_t>(value->size());
    header.mod_time = roundedSeconds(info->Modified);
    if (Error err = tar.WriteHeader(header)) return {3, Errorf("writing archive: %v", err)};
    if (Error err = tar.Write(*value)) return {3, Errorf("writing archive: %v", err)};
  }
  if (Error err = tar.Close()) return {3, Errorf("writing archive: %v", err)};
  if (file && file->close() != 0) return {3, Errorf("writing archive: %v", lib::SysErrorFromErrno("close", output))};
  return {};
}

CommandResult cmdImportStorage(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string input = flags.String("input");
  if (config.empty()) return {1, Error("--config is required")};
  if (input.empty()) return {1, Error("--input is required")};

  Result<storVal> v = determineStorage(config, "");
  if (!v) return {1, v.error()};
  StorageScope scope;
  if (Error err = chooseStorage(*v, scope)) return {1, err};
  const lib::async::Ctx& ctx = scope.ctx.ctx();

  int fd = STDIN_FILENO;
  std::string in_name = "standard input";
  std::optional<lib::UniqueFd> file;
  if (input != "-") {
    int opened = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return {1, Errorf("opening input file: %v", lib::SysErrorFromErrno("open", input))};
    file.emplace(opened);
    fd = opened;
    in_name = input;
  }
  archive::TarReader tar(fdReader(fd, in_name));

  auto failed = [](const Error& err) { return CommandResult{3, Errorf("reading archive: %v", err)}; };
  while (true) {
    Result<std::optional<archive::TarHeader>> next = tar.Next();
    if (!next) return failed(next.error());
    if (!*next) break;
    const archive::TarHeader& entry = **next;
    if (!archive::SafeMemberName(entry.name))
      return failed(Errorf("unsafe entry name %q: absolute paths, drive names and \"..\" elements are not allowed",
                           entry.name));
    // Directories hold no value: storing what lies below them creates them.
    if (entry.IsDir()) continue;
    if (!entry.IsRegular()) return failed(Errorf("entry %q is not a regular file or directory", entry.name));
    Result<std::string> content = tar.ReadContent(morvane::kMaxStoredValueSize);
    if (!content) return failed(content.error());
    if (Error err = await(scope.storage->Store(ctx, entry.name, std::move(*content)))) return failed(err);
  }
  writeStdout("Successfully imported storage\n");
  return {};
}

Command storageCommand() {
  Command c;
  c.name = "storage";
  c.short_text = "Commands for working with Ferni's storage (EXPERIMENTAL)";
  c.long_text = R"(
Exports and imports the contents of Ferni's storage: certificates, keys,
account data and whatever else modules keep there.

The two commands can be combined in a pipeline that moves the contents of
one storage to another:

  $ ferni storage export --config old.json --output - |
      ferni storage import --config new.json --input -

The path "-" means standard output for export and standard input for
import.

With the default file_system storage, run the commands as the user that
owns the storage's root folder.

EXPERIMENTAL: this command may be changed or removed.
)";
  c.tree_func = [](lib::cli::Command& node) {
    auto exp = std::make_unique<lib::cli::Command>("export --config <path> --output <path>");
    exp->short_text = "Exports storage assets as a tarball";
    exp->long_text = R"(
Exports the contents of the storage that the configuration names (TLS
certificates, keys and the like) as a tar archive. An archive file is
written with permissions for its owner only, since it holds private keys.

--output is required; "-" writes the archive to standard output.
)";
    exp->flags().String("config", 'c', "", "Input configuration file (required)").completeAsPath();
    exp->flags().String("output", 'o', "", "Output path").completeAsPath();
    exp->run = WrapCommandFuncForTree(cmdExportStorage);
    node.addCommand(std::move(exp));

    auto imp = std::make_unique<lib::cli::Command>("import --config <path> --input <path>");
    imp->short_text = "Imports storage assets from a tarball.";
    imp->long_text = R"(
Imports storage assets into the storage that the configuration names. The
input must be a tar archive; every regular file in it is stored under its
name, replacing a value that is there already. Entries with absolute names,
".." elements, links and other special files are refused.

--input is required; "-" reads the archive from standard input.
)";
    imp->flags().String("config", 'c', "", "Configuration file to load (required)").completeAsPath();
    imp->flags().String("input", 'i', "", "Tar of assets to load (required)").completeAsPath();
    imp->run = WrapCommandFuncForTree(cmdImportStorage);
    node.addCommand(std::move(imp));
  };
  return c;
}

}  // namespace ferni::cmd
