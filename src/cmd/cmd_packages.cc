/*
 * Replaces the running executable with a build from a download service, keeping, adding to or
 * cutting down its plug-in packages. The commands read the package list of the running program,
 * edit it and pass it to upgradeBuild. That opens the download, renames the current executable to
 * a backup, reads the body, compares its SHA-256 digest with the published one, writes the file
 * and runs it twice as a trial. Between the rename and the final disarm, a guard's destructor puts
 * the backup back on any early return. HTTP work is run on one event loop while the command's
 * thread waits.
 */
#include "cmd/cmd_packages.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd/utility_commands.h"
#include "ferni/process_runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/base64.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/crypto/digest.h"
#include "lib/http/client/client.h"
#include "lib/http/url.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"

// Handed to posix_spawn, so that the new executable runs with this process's environment.
extern char** environ;

namespace ferni::cmd {

namespace {

namespace http = lib::http;
namespace log = lib::log;
using lib::Errorf;

// Where builds come from: an https origin, from the environment.
constexpr const char* kBuildServiceEnv = "FERNI_BUILD_SERVICE";
// Used when the variable is unset and also when it is set but empty.
constexpr std::string_view kDefaultBuildService = "https://ferni.dev";
// The build; and the digest the service publishes for the same query,
// lower-case hexadecimal SHA-256.
constexpr std::string_view kDownloadPath = "/api/download";
constexpr std::string_view kDigestPath = "/api/download/sha256";

// 1 GiB for a build, which is held in memory whole until it is verified, so this also bounds the
// memory taken.
constexpr int64_t kMaxBuildSize = int64_t{1} << 30;
// 1 MiB for the JSON that explains a refused download.
constexpr int64_t kMaxReplySize = 1 << 20;

// The platform this executable was built for, in the service's words.
struct Platform {
  std::string_view os;
  std::string_view arch;
};
// Two independent preprocessor chains fill the fields in order, os and then arch. An unlisted
// system counts as linux, an unlisted processor as unknown; 64-bit PowerPC is recognised only when
// little-endian.
constexpr Platform kPlatform{
#if defined(_WIN32)
    "windows",
#elif defined(__APPLE__)
    "darwin",
#elif defined(__FreeBSD__)
    "freebsd",
#elif defined(__OpenBSD__)
    "openbsd",
#else
    "linux",
#endif
#if defined(__x86_64__)
    "amd64",
#elif defined(__aarch64__)
    "arm64",
#elif defined(__i386__)
    "386",
#elif defined(__arm__)
    "arm",
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64",
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le",
#elif defined(__s390x__)
    "s390x",
#else
    "unknown",
#endif
};

struct ServiceError {
  std::string message;
  std::string id;
};
FERNI_JSON_FIELDS(ServiceError, (message, "message"), (id, "id"));
// Matches a body such as {"status_code": 400, "error": {"message": "bad version", "id": "x1"}}.
// The message shown to the user takes its status from the HTTP response, not from this
// status_code.
struct ServiceErrorReply {
  int64_t status_code = 0;
  ServiceError error;
};
FERNI_JSON_FIELDS(ServiceErrorReply, (status_code, "status_code"), (error, "error"));

Result<std::string> buildServiceOrigin() {
  const char* env = std::getenv(kBuildServiceEnv);
  std::string_view raw = env && *env ? std::string_view(env) : kDefaultBuildService;
  Result<http::URL> url = http::ParseURL(raw);
  // The request paths are appended to this value, so anything beyond scheme and host is refused:
  // credentials, a path other than "/", a query, even a bare "?", or a fragment.
  const bool origin_only = url && url->scheme == "https" && !url->host.empty() && !url->user &&
                           (url->path.empty() || url->path == "/") && url->raw_query.empty() &&
                           !url->force_query && url->fragment.empty();
  if (!origin_only) return Errorf("%s must be an https origin such as https://builds.example.com, not %q",
                                  kBuildServiceEnv, raw);
  return "https://" + url->host;
}

// The build service's client. Every exchange, and the end of every
// response, runs on one loop: the loop its connections live on.
class BuildService {
 public:
  explicit BuildService(std::string origin)
      : origin_(std::move(origin)), loop_(ProcessRuntime().NextLoop()), client_(httpsOnly()) {}

  // The argument must begin with "/", because the origin ends without one. The caller owns the
  // response and has to end it through discard.
  Result<http::ResponsePtr> get(std::string_view path_and_query) {
    const std::string url = origin_ + std::string(path_and_query);
    return run(client_.Get(lib::async::Background(), url));
  }
  // Fails when the body exceeds the limit. The response stays open and is still the caller's to
  // end.
  Result<std::string> readBody(http::Response& resp, int64_t limit) {
    return run(http::ReadBodyLimited(resp, limit));
  }
  // Ends a response whose body may be unread.
  void discard(http::ResponsePtr resp) {
    // A null pointer, such as one already moved from, needs no work.
    if (!resp) return;
    // The response is a parameter and not a capture: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object, a temporary that may be gone before the
    // coroutine finishes.
    run([](http::ResponsePtr r) -> lib::async::Task<bool> {
      (void)r->body->Close();
      // Destroys the response here, on the loop, and not wherever the coroutine frame happens to
      // be freed.
      r.reset();
      // The value means nothing; it gives run something to return.
      co_return true;
    }(std::move(resp)));
  }

 private:
  static http::ClientOptions httpsOnly() {
    http::ClientOptions options;
    // The origin is known to be https, but a redirect could still lead to plain http, so each hop
    // is checked again. The second test ends redirect loops.
    options.check_redirect = [](const http::Request& next, const std::vector<const http::Request*>& via) -> Error {
      if (next.url.scheme != "https") return Error("refusing a redirect away from https");
      if (via.size() >= 10) return Error("stopped after 10 redirects");
      return {};
    };
    return options;
  }
  template <class T>
  T run(lib::async::Task<T> task) {
    // Blocks the calling thread until the task ends, so it must not be called from the loop's own
    // thread, which would then wait for itself.
    return lib::async::SpawnFuture(loop_.Executor(), std::move(task)).get();
  }

  std::string origin_;
  // A reference: the loop belongs to the process runtime and must outlive this object.
  lib::async::Loop& loop_;
  http::Client client_;
};

// A response that is ended on the service's loop however the command ends.
struct PendingResponse {
  // The destructor uses this reference, so the service has to be declared before this object and
  // destroyed after it.
  BuildService& service;
  http::ResponsePtr resp;
  ~PendingResponse() { service.discard(std::move(resp)); }
};

// Returns the response with its body still unread, so that the caller can move the old executable
// aside before receiving the build.
Result<http::ResponsePtr> downloadBuild(BuildService& service, const log::Logger& logger, const std::string& query,
                                        const PluginPackages& plugins) {
  std::vector<std::string> packages;
  for (const auto& [path, p] : plugins) packages.push_back(p.String());
  logger.Info("requesting build", log::String("os", kPlatform.os), log::String("arch", kPlatform.arch),
              log::Strings("packages", std::move(packages)));

  Result<http::ResponsePtr> resp = service.get(std::string(kDownloadPath) + "?" + query);
  if (!resp) return Errorf("secure request failed: %v", resp.error());
  // The response is handed over open, and ending it becomes the caller's duty.
  if ((*resp)->status_code < 400) return resp;

  // Copied now because discard below takes the response away.
  const int status = (*resp)->status_code;
  Result<std::string> body = service.readBody(**resp, kMaxReplySize);
  service.discard(std::move(*resp));
  ServiceErrorReply reply;
  // A body that cannot be read and one that is not the expected JSON end in the same message, so
  // the HTTP status is reported in either case.
  Error decode = body ? lib::json::Unmarshal(*body, reply) : body.error();
  if (decode) return Errorf("download and error decoding failed: HTTP %d: %v", status, decode);
  return Errorf("download failed: HTTP %d: %s (id=%s)", status, reply.error.message, reply.error.id);
}

// The query must be the very one used for the download, or the digest would describe another
// build.
Result<std::string> publishedDigest(BuildService& service, const std::string& query) {
  Result<http::ResponsePtr> resp = service.get(std::string(kDigestPath) + "?" + query);
  if (!resp) return Errorf("fetching the published digest: %v", resp.error());
  PendingResponse pending{service, std::move(*resp)};
  // Stricter than the download, which accepts statuses below 400: only a 200 body is taken as a
  // digest.
  if (pending.resp->status_code != 200)
    return Errorf("fetching the published digest: HTTP %d", pending.resp->status_code);
  Result<std::string> body = service.readBody(*pending.resp, 1024);
  if (!body) return Errorf("fetching the published digest: %v", body.error());
  // Trimmed and put in lower case because the caller compares digests as text; a trailing newline
  // would otherwise look like a mismatch.
  std::string digest = lib::ToLowerASCII(lib::TrimSpace(*body));
  // Decoding serves only as a check: 64 hexadecimal digits give the 32 bytes of a SHA-256 digest.
  // The text itself is returned.
  Result<std::string> bytes = lib::HexDecode(digest);
  if (!bytes || bytes->size() != lib::crypto::SHA256Digest().size())
    return Errorf("the published digest %q is not a SHA-256 digest", digest);
  return digest;
}

// The whole build, and only when it is the build the service
// published.
Result<std::string> receiveVerifiedBuild(BuildService& service, http::Response& resp, const std::string& query) {
  // Nothing is written to disk from here, so a short or altered download never reaches the
  // destination path.
  Result<std::string> build = service.readBody(resp, kMaxBuildSize);
  if (!build) return Errorf("receiving build: %v", build.error());
  Result<std::string> published = publishedDigest(service, query);
  if (!published) return Errorf("verifying build: %v", published.error());
  const lib::crypto::SHA256Digest sum = lib::crypto::SHA256(*build);
  const std::string actual = lib::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  if (actual != *published)
    return Errorf("verifying build: its SHA-256 digest %s is not the published %s", actual, *published);
  return build;
}

// Expects the old executable to have been renamed away, so that this creates a fresh file; Linux
// refuses to open a running program's file for writing. The umask can narrow the mode: 0755 under
// umask 027 gives 0750.
Error writeFerniBinary(const std::string& path, std::string_view build, mode_t mode, const log::Logger& logger) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("unable to open destination file: %v", lib::SysErrorFromErrno("open", path));
  // Closes the file on every return. That also matters on success, since Linux will not execute a
  // file that is still open for writing, and the caller runs it next.
  lib::UniqueFd file(fd);
  logger.Info("downloading binary", log::String("destination", path));
  if (Error err = lib::WriteAll(fd, build, path)) return Errorf("unable to download file: %v", err);
  // Forces the contents to the device before the caller goes on to delete the backup.
  if (::fsync(fd) != 0) return Errorf("syncing downloaded file to device: %v", lib::SysErrorFromErrno("sync", path));
  return {};
}

// Deleting the backup: on this platform a plain unlink.
Error removeFerniBinary(const std::string& path) {
  // After the rename, the backup is the file this process is running from. Unlinking removes only
  // the name; the contents stay until the process exits.
  if (::unlink(path.c_str()) != 0) return lib::SysErrorFromErrno("remove", path);
  return {};
}

// Runs an executable with this process's standard streams and waits for it.
Error runExecutable(const std::string& path, const std::vector<std::string>& args) {
  // The pointers borrow from path and args, which outlive the call. The list must end with a null
  // pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns its error number directly and need not set errno, hence SysError with rc.
  if (int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    return lib::SysError("fork/exec", path, rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait; the child is still running then, so the wait is repeated.
    if (errno != EINTR) return lib::SysErrorFromErrno("wait", path);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  // Stopped children are not asked for in waitpid, so a child that was not killed by a signal must
  // have exited, and its exit code is valid.
  return Errorf("exit status %d", WEXITSTATUS(status));
}

// Run on the new file, this lists its plug-in modules and also proves that the file can start. A
// nonzero exit counts as a failed upgrade.
Error listModules(const std::string& path) {
  return runExecutable(path, {"list-modules", "--versions", "--skip-standard"});
}
Error showVersion(const std::string& path) { return runExecutable(path, {"version"}); }

Result<std::string> currentExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return lib::SysErrorFromErrno("readlink", "/proc/self/exe");
  // readlink adds no NUL and cuts a long path without an error, so a completely filled buffer is
  // treated as possibly cut.
  if (static_cast<size_t>(n) == sizeof buf) return lib::SysError("readlink", "/proc/self/exe", ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

// From the backup on, a failure puts the original executable back.
class BackupGuard {
 public:
  // Create this only after path has been renamed to backup, because the destructor assumes that
  // the backup exists.
  BackupGuard(const log::Logger& logger, std::string path, std::string backup)
      : logger_(logger), path_(std::move(path)), backup_(std::move(backup)) {}
  // A copy would run the restoring rename a second time.
  BackupGuard(const BackupGuard&) = delete;
  BackupGuard& operator=(const BackupGuard&) = delete;
  ~BackupGuard() {
    if (!armed_) return;
    // The rename replaces whatever is at the path, including a half-written new executable. A
    // destructor cannot return an error, so a failure is logged with both paths for a manual
    // repair.
    if (::rename(backup_.c_str(), path_.c_str()) != 0) {
      logger_.Error("restoring original executable failed; will need to be restored manually",
                    log::String("backup_path", backup_), log::String("original_path", path_),
                    log::NamedError("error", lib::SysErrorFromErrno("rename", backup_)));
    }
  }
  void disarm() { armed_ = false; }

 private:
  log::Logger logger_;
  std::string path_, backup_;
  bool armed_ = true;
};

// The order matters: the request is made before any file is touched, so a refused build leaves the
// executable where it was.
CommandResult upgradeBuild(const PluginPackages& plugins, const Flags& flags) {
  const log::Logger logger = log::Log();

  Result<std::string> exe = currentExecutable();
  if (!exe) return {1, Errorf("determining current executable path: %v", exe.error())};
  std::string path = *exe;
  struct stat st;
  // Read while the file is still at its path; the new executable takes its permission bits from
  // here. stat follows links, so these are the target's bits.
  if (::stat(path.c_str(), &st) != 0)
    return {1, Errorf("retrieving current executable permission bits: %v", lib::SysErrorFromErrno("stat", path))};
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0)
    return {1, Errorf("resolving current executable symlink: %v", lib::SysErrorFromErrno("lstat", path))};
  if (S_ISLNK(lst.st_mode)) {
    // With a null second argument realpath allocates the result with malloc, so it is released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(path.c_str(), nullptr), &std::free);
    if (!target)
      return {1, Errorf("resolving current executable symlink: %v", lib::SysErrorFromErrno("realpath", path))};
    logger.Info("this executable is a symlink", log::String("source", path), log::String("target", target.get()));
    // From here on the real file is meant. Renaming the link would move only the link aside.
    path = target.get();
  }
  logger.Info("this executable will be replaced", log::String("path", path));

  const std::string query = buildQuery(plugins);
  Result<std::string> origin = buildServiceOrigin();
  if (!origin) return {1, Errorf("download failed: %v", origin.error())};
  BuildService service(std::move(*origin));
  Result<http::ResponsePtr> resp = downloadBuild(service, logger, query, plugins);
  if (!resp) return {1, Errorf("download failed: %v", resp.error())};
  // Declared after service, and so destroyed before it, as its destructor needs.
  PendingResponse pending{service, std::move(*resp)};

  const std::string backup = path + ".tmp";
  logger.Info("build acquired; backing up current executable", log::String("current_path", path),
              log::String("backup_path", backup));
  // Moves /usr/bin/ferni to /usr/bin/ferni.tmp, for example, replacing an older file of that name.
  // The running process is undisturbed, and the path is free for the new file.
  if (::rename(path.c_str(), backup.c_str()) != 0)
    return {1, Errorf("backing up current binary: %v", lib::SysErrorFromErrno("rename", path))};
  BackupGuard guard(logger, path, backup);

  Result<std::string> build = receiveVerifiedBuild(service, *pending.resp, query);
  if (!build) return {1, build.error()};
  // Only the read, write and execute bits carry over; setuid, setgid and sticky bits are dropped.
  if (Error err = writeFerniBinary(path, *build, st.st_mode & 0777, logger)) return {1, err};

  logger.Info("download successful; displaying new binary details", log::String("location", path));
  writeStdout("\nModule versions:\n\n");
  // Returning here also brings back the old executable through the guard, although the download
  // itself succeeded.
  if (Error err = listModules(path))
    return {1, Errorf("download succeeded, but unable to execute 'ferni list-modules': %v", err)};
  writeStdout("\nVersion:\n");
  if (Error err = showVersion(path))
    return {1, Errorf("download succeeded, but unable to execute 'ferni version': %v", err)};
  writeStdout("\n");

  if (flags.Bool("keep-backup")) {
    logger.Info("skipped cleaning up the backup file", log::String("backup_path", backup));
  } else if (Error err = removeFerniBinary(backup)) {
    return {1, Errorf("download succeeded, but unable to clean up backup binary: %v", err)};
  }
  // Must follow the cleanup: if deleting the backup fails, the guard is still armed and renames
  // the old executable back into place.
  guard.disarm();
  logger.Info("upgrade successful; please restart any running Ferni instances", log::String("executable", path));
  return {};
}

// The plug-in list of the running executable.
Result<PluginPackages> installedPlugins() {
  Result<ModuleLists> modules = getModules();
  if (!modules) return Errorf("unable to enumerate installed plugins: %v", modules.error());
  // Only non-standard modules are passed on; the standard and unknown lists play no part in the
  // request.
  return getPluginPackages(modules->non_standard);
}

std::function<void(lib::cli::Command&)> keepBackupFlag(CommandFunc f) {
  // The closure owns the command function, so it can be called after keepBackupFlag has returned.
  return [f = std::move(f)](lib::cli::Command& node) {
    node.flags().Bool("keep-backup", 'k', false, "Keep the backed up binary, instead of deleting it");
    node.run = WrapCommandFuncForTree(f);
  };
}

// Appended to the help of all three commands. Its leading newline makes the blank line after their
// own text.
constexpr std::string_view kReplacementText = R"(
The build comes from the build-download service named by the environment
variable FERNI_BUILD_SERVICE, an https origin (https://ferni.dev when it is
unset). The service's certificate is checked against the system's trusted
certificates, or the bundle that SSL_CERT_FILE names. The build is written
only when its SHA-256 digest is the one the service publishes for it.

The current executable is first renamed to the same path with ".tmp" added,
and is put back when anything fails. Once the new executable has listed its
modules and version, the backup is deleted unless --keep-backup is given.
Instances that are running keep the old program until they are restarted.

EXPERIMENTAL: this command may be changed or removed.
)";

}  // namespace

Result<ModuleArg> splitModule(std::string_view arg) {
  ModuleArg m;
  const size_t ats = static_cast<size_t>(std::count(arg.begin(), arg.end(), '@'));
  if (ats > 1) return Error("module path must not contain '@'");
  if (ats == 0) {
    m.path = std::string(arg);
  } else {
    lib::CutResult cut = lib::Cut(arg, "@");
    if (cut.after.empty()) return Error("version is required after '@'");
    m.path = std::string(cut.before);
    m.version = std::string(cut.after);
  }
  // Catches both an empty argument and one such as "@v1.2.0".
  if (m.path.empty()) return Error("module name is required");
  return m;
}

// Keyed by package path, so several modules from one package become a single entry.
Result<PluginPackages> getPluginPackages(const std::vector<ModuleRecord>& non_standard) {
  PluginPackages plugins;
  for (const ModuleRecord& m : non_standard) {
    // A module that no package of the build record provides cannot be asked for.
    if (!m.package) continue;
    // A replaced package stops the whole operation, since a request by path and version could not
    // reproduce the replacement.
    if (!m.package->replace_path.empty())
      return Errorf("cannot auto-upgrade package because it has been replaced: %s => %s", m.package->path,
                    m.package->replace_path);
    plugins[m.package->path] = PluginPackage{m.package->version, m.package->path};
  }
  return plugins;
}

Error addPackages(PluginPackages& plugins, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    Result<ModuleArg> m = splitModule(arg);
    if (!m) return Errorf("invalid module name: %v", m.error());
    auto it = plugins.find(m->path);
    if (it != plugins.end() && (m->version.empty() || m->version == it->second.version))
      return Error("package is already added");
    plugins[m->path] = PluginPackage{m->version, m->path};
  }
  return {};
}

// A version in an argument is parsed but plays no part: removal goes by path alone.
Error removePackages(PluginPackages& plugins, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    Result<ModuleArg> m = splitModule(arg);
    if (!m) return Errorf("invalid module name: %v", m.error());
    // Naming the same package twice fails on the second, because the first has already erased it.
    // Earlier removals stay in the map, which the caller drops on error.
    if (plugins.erase(m->path) == 0) return Error("package is not added");
  }
  return {};
}

std::string buildQuery(const PluginPackages& plugins) {
  http::Values query;
  query.Add("os", kPlatform.os);
  query.Add("arch", kPlatform.arch);
  // One "p" parameter for each package, so an empty list sends just os and arch.
  for (const auto& [path, p] : plugins) query.Add("p", p.String());
  return query.Encode();
}

CommandResult cmdUpgrade(const Flags& flags) {
  Result<PluginPackages> plugins = installedPlugins();
  if (!plugins) return {1, plugins.error()};
  return upgradeBuild(*plugins, flags);
}

CommandResult cmdAddPackage(const Flags& flags) {
  if (flags.NArg() == 0) return {1, Error("at least one package name must be specified")};
  Result<PluginPackages> plugins = installedPlugins();
  if (!plugins) return {1, plugins.error()};
  // The arguments are checked against the installed list before the network or the executable is
  // touched.
  if (Error err = addPackages(*plugins, flags.Args())) return {1, err};
  return upgradeBuild(*plugins, flags);
}

CommandResult cmdRemovePackage(const Flags& flags) {
  if (flags.NArg() == 0) return {1, Error("at least one package name must be specified")};
  Result<PluginPackages> plugins = installedPlugins();
  if (!plugins) return {1, plugins.error()};
  // Removing the last package is allowed and asks for a build without plug-in packages.
  if (Error err = removePackages(*plugins, flags.Args())) return {1, err};
  return upgradeBuild(*plugins, flags);
}

Command upgradeCommand() {
  Command c;
  c.name = "upgrade";
  c.short_text = "Upgrade Ferni (EXPERIMENTAL)";
  c.long_text = std::string(R"(
Downloads an updated Ferni executable that holds the same modules and
plugins, at their latest versions, and puts it in place of this one.
)") + std::string(kReplacementText);
  // The command function goes in through tree_func, which lets the helper add --keep-backup to the
  // node before setting its run function.
  c.tree_func = keepBackupFlag(cmdUpgrade);
  return c;
}

Command addPackageCommand() {
  Command c;
  c.name = "add-package";
  c.usage = "<package[@version]...>";
  c.short_text = "Adds Ferni packages (EXPERIMENTAL)";
  c.long_text = std::string(R"(
Downloads an updated Ferni executable with the named packages added and
puts it in place of this one. Name a package as package@version to ask for
a version; the packages that this executable already holds are kept. A
package that is already included at that version is an error.
)") + std::string(kReplacementText);
  c.tree_func = keepBackupFlag(cmdAddPackage);
  return c;
}

Command removePackageCommand() {
  Command c;
  c.name = "remove-package";
  c.usage = "<packages...>";
  c.short_text = "Removes Ferni packages (EXPERIMENTAL)";
  c.long_text = std::string(R"(
Downloads an updated Ferni executable without the named packages and puts
it in place of this one. A package that is not included is an error.
)") + std::string(kReplacementText);
  c.tree_func = keepBackupFlag(cmdRemovePackage);
  return c;
}

}  // namespace ferni::cmd
