/*
 * Copies the values of a configured storage into a tar archive, and an archive back into a
 * storage. Both commands read the configuration, take only its storage part and load that module
 * into a StorageScope, which must outlive the storage calls. Export then lists the keys and writes
 * one archive entry per key that holds a value. Import goes through the archive twice, first to
 * check it and then to store it. Failures before the transfer give exit code 1, later ones 3.
 */
#include "cmd/cmd_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
struct StorVal {
  lib::json::RawJSON storage_raw;
};
FERNI_JSON_FIELDS(StorVal, (storage_raw, "storage", omitempty, module("ferni.storage", "module")));

// Goes over the document twice: a validity pass turns a fault into a syntax error with its offset,
// then the unmarshal picks out the storage.
Result<StorVal> determineStorage(std::string_view config_file, std::string_view adapter) {
  Result<LoadedConfig> loaded = LoadConfig(config_file, adapter);
  if (!loaded) return loaded.error();
  // An empty document too: there is no storage to find in it.
  if (Error err = lib::json::CheckValid(loaded->json))
    return lib::json::MakeSyntaxError("", lib::json::SyntaxErrorOffset(err));
  StorVal v;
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
  // The body runs before the members go, so the storage object is still held while the modules are
  // cleaned up. Copies are deleted because each would cancel the same context again.
  ~StorageScope() {
    if (cancel) cancel();
  }
};

// Fills the caller's scope, since a StorageScope can be neither copied nor moved.
Error chooseStorage(StorVal& v, StorageScope& scope) {
  auto [ctx, cancel] = Context::NewContext(Context());
  scope.ctx = ctx;
  // Handed over before loading can fail, so every error return below still ends in the scope's
  // cancel.
  scope.cancel = std::move(cancel);
  if (v.storage_raw.empty()) {
    // The core's default: a file storage in the data directory.
    scope.storage = std::make_shared<morvane::FileStorage>(AppDataDir());
    return {};
  }
  Result<LoadedModules> loaded = scope.ctx.LoadModule(v, &StorVal::storage_raw);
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
  // get() blocks this thread until the task ends. On one of the runtime's own loop threads it
  // could wait for a task queued behind itself, so call it from command code only.
  return lib::async::SpawnFuture(ProcessRuntime().NextLoop().Executor(), std::move(task)).get();
}

// The archive gets whole seconds, so the nearest one is taken: 10.5 s gives 11, 10.499 s gives 10.
int64_t roundedSeconds(const lib::Time& t) { return t.Unix() + (t.Nanosecond() >= 500'000'000 ? 1 : 0); }

void warnVanished(const std::string& key) {
  lib::log::Log().Warn(lib::Sprintf("key: %s removed while export is in-progress", key));
}

// Creates or truncates the archive file. It holds private keys, so it is
// for its owner's eyes only, also when it existed before.
Result<int> openOutputFile(const std::string& path) {
  // The mode counts only when open creates the file; an existing one keeps its bits, which is why
  // they are checked below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lib::SysErrorFromErrno("open", path);
  struct stat st;
  // Only a regular file is changed, so an output such as /dev/null keeps its mode. An old 0644 has
  // 0644 & 077 = 044, not zero, and becomes 0600; 0600 itself gives 0 and needs no call.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    // Built before close, which could overwrite errno.
    Error err = lib::SysErrorFromErrno("chmod", path);
    ::close(fd);
    return err;
  }
  return fd;
}

// The reader borrows fd, which must stay open as long as it is used. A read interrupted by a
// signal is repeated, and a result of 0 means the end of input.
archive::ReadFunc fdReader(int fd, std::string name) {
  return [fd, name = std::move(name)](std::span<char> buf) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return lib::SysErrorFromErrno("read", name);
    }
  };
}

// The import's input, readable from its start twice: once to check the whole
// archive, once to store it. A regular file is read again; anything else (a
// pipe) is first copied to an unlinked temporary file.
class ArchiveInput {
 public:
  // The descriptor stays the caller's; only a temporary copy is owned here. Open must succeed
  // before Reader is called.
  ArchiveInput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  Error Open() {
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      // Standard input may be a file that someone has read from already.
      start_ = ::lseek(fd_, 0, SEEK_CUR);
      // If the position cannot be had, the copy below still gives an input that can be read again.
      if (start_ >= 0) return {};
    }
    return copyToTemporaryFile();
  }
  // A reader from the start of the archive.
  Result<archive::ReadFunc> Reader() {
    // Readers share one file position, so the first must be finished with before the next is made.
    if (::lseek(fd_, start_, SEEK_SET) < 0) return lib::SysErrorFromErrno("seek", name_);
    return fdReader(fd_, name_);
  }

 private:
  Error copyToTemporaryFile() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string path = lib::PathJoin(tmpdir && *tmpdir ? tmpdir : "/tmp", "ferni-import-XXXXXX");
    int raw = ::mkstemp(path.data());
    if (raw < 0) return lib::SysErrorFromErrno("create temporary file", path);
    // Owned at once, so every return below leaves it to be closed with this object. With its name
    // gone, the closing also frees the file.
    copy_.emplace(raw);
    ::unlink(path.c_str());
    const archive::ReadFunc in = fdReader(fd_, name_);
    std::vector<char> buf(64 * 1024);
    while (true) {
      Result<size_t> n = in(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      if (Error err = lib::WriteAll(raw, std::string_view(buf.data(), *n), path)) return err;
    }
    // From here on Reader uses the copy, which begins at 0 because only the unread bytes were
    // copied.
    fd_ = raw;
    name_ = path;
    start_ = 0;
    return {};
  }

  int fd_;
  std::string name_;
  // Where the archive begins: a standard input file already read up to byte 512 starts at 512, not
  // at 0.
  off_t start_ = 0;
  std::optional<lib::UniqueFd> copy_;
};

// Fails for an entry that import does not take: one whose name could reach
// outside the storage, one that is neither a regular file nor a directory,
// or one too large for a stored value.
Error checkEntry(const archive::TarHeader& entry) {
  if (!archive::SafeMemberName(entry.name))
    return Errorf("unsafe entry name %q: absolute paths, drive names and \"..\" elements are not allowed",
                  entry.name);
  if (!entry.IsRegular() && !entry.IsDir())
    return Errorf("entry %q is not a regular file or directory", entry.name);
  // The declared size is judged before the content is read into memory. The limit is cast to the
  // signed type of entry.size, so both sides compare as signed.
  if (entry.size > static_cast<int64_t>(morvane::kMaxStoredValueSize))
    return Errorf("entry %q of %d bytes exceeds the limit of %d", entry.name, entry.size,
                  morvane::kMaxStoredValueSize);
  return {};
}

// Reads the archive to its end, checking every entry; hands each regular
// file, ready to be read, to on_file when there is one. Directories hold no
// value: storing what lies below them creates them.
using EntryFunc = std::function<Error(const archive::TarHeader&, archive::TarReader&)>;
// A null on_file makes this a pure check. With a callback the check still comes first, so the
// callback never gets an entry that checkEntry refuses.
Error forEachEntry(archive::ReadFunc in, const EntryFunc& on_file) {
  archive::TarReader tar(std::move(in));
  while (true) {
    Result<std::optional<archive::TarHeader>> next = tar.Next();
    if (!next) return next.error();
    if (!*next) return {};
    const archive::TarHeader& entry = **next;
    if (Error err = checkEntry(entry)) return err;
    if (entry.IsDir() || !on_file) continue;
    if (Error err = on_file(entry, tar)) return err;
  }
}

}  // namespace

CommandResult cmdExportStorage(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string output = flags.String("output");
  if (config.empty()) return {1, Error("--config is required")};
  if (output.empty()) return {1, Error("--output is required")};

  Result<StorVal> v = determineStorage(config, "");
  if (!v) return {1, v.error()};
  StorageScope scope;
  if (Error err = chooseStorage(*v, scope)) return {1, err};
  const lib::async::Ctx& ctx = scope.ctx.ctx();

  // The listing comes before the output is opened, so a storage that cannot be listed leaves an
  // existing archive file untouched.
  Result<std::vector<std::string>> keys = await(scope.storage->List(ctx, "", true));
  if (!keys) return {1, keys.error()};

  int fd = STDOUT_FILENO;
  std::string out_name = "standard output";
  // Set only for a named output: it closes the file on every return, while standard output is left
  // open.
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
      // Only a missing key is forgiven; another error ends the export, as the archive would
      // silently lack data that exists.
      if (!lib::Is(info.error(), lib::ErrNotExist())) return {3, info.error()};
      warnVanished(key);
      continue;
    }
    // Keys without a value of their own are skipped; import needs no entry for them, as storing
    // what lies below creates them.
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
    // The loaded value gives the size, not the earlier Stat, so the header matches the bytes
    // written even if the value changed in between.
    header.size = static_cast<int64_t>(value->size());
    header.mod_time = roundedSeconds(info->Modified);
    if (Error err = tar.WriteHeader(header)) return {3, Errorf("writing archive: %v", err)};
    if (Error err = tar.Write(*value)) return {3, Errorf("writing archive: %v", err)};
  }
  // Finishes the archive, so it must come before the file is closed.
  if (Error err = tar.Close()) return {3, Errorf("writing archive: %v", err)};
  // Some write errors show up only at close, so its result counts for success.
  if (file && file->close() != 0) return {3, Errorf("writing archive: %v", lib::SysErrorFromErrno("close", output))};
  return {};
}

CommandResult cmdImportStorage(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string input = flags.String("input");
  if (config.empty()) return {1, Error("--config is required")};
  if (input.empty()) return {1, Error("--input is required")};

  Result<StorVal> v = determineStorage(config, "");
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
  // Nothing is stored unless the whole archive passes: a storage module
  // has no way to take back what was stored.
  auto failed = [](const Error& err) { return CommandResult{3, Errorf("reading archive: %v", err)}; };
  ArchiveInput archive_input(fd, in_name);
  if (Error err = archive_input.Open()) return failed(err);
  Result<archive::ReadFunc> checking = archive_input.Reader();
  if (!checking) return failed(checking.error());
  if (Error err = forEachEntry(std::move(*checking), nullptr)) return failed(err);

  Result<archive::ReadFunc> storing = archive_input.Reader();
  if (!storing) return failed(storing.error());
  // The entry name is the key as it stands, and an error here ends the pass at that entry.
  auto store = [&](const archive::TarHeader& entry, archive::TarReader& tar) -> Error {
    Result<std::string> content = tar.ReadContent(morvane::kMaxStoredValueSize);
    if (!content) return content.error();
    return await(scope.storage->Store(ctx, entry.name, std::move(*content)));
  };
  if (Error err = forEachEntry(std::move(*storing), store)) return failed(err);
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
    // The defaults are empty strings: the command functions, not the flag definitions, turn a
    // missing one into an error.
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
".." elements, links and other special files are refused. The whole archive
is checked before anything is stored, so a refused entry leaves the storage
as it was.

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
