// run: loads the configuration, hands it to the core and serves until the
// exit sequence ends the process.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "cmd/admin_commands.h"
#include "cmd/config_loading.h"
#include "cmd/resource_limits.h"
#include "cmd/utility_commands.h"
#include "cmd/watch.h"
#include "ferni/exit.h"
#include "ferni/lifecycle.h"
#include "ferni/logging.h"
#include "ferni/network_address.h"
#include "ferni/pidfile.h"
#include "ferni/process_runtime.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/net/host_port.h"

namespace ferni::cmd {

namespace log = lib::log;

namespace {

// The configuration file that --resume reads is the autosave, at most this big.
constexpr size_t kMaxAutosaveSize = 256 << 20;

// Sends the confirmation bytes to the parent's loopback listener.
// Logs the command's error once, runs the exit sequence with 1 as its clean
// code and never returns: the sequence ends the process.
[[noreturn]] void failAfterServing(const Error& err) {
  log::Log().Error(err.message());
  ProcessRuntime().Spawn(exitProcess(lib::async::Background(), std::nullopt, 1));
  while (true) ::pause();
}

Error pingback(const std::string& address, std::string_view bytes) {
  Result<lib::net::HostPort> hp = lib::net::SplitHostPort(address);
  if (!hp) return lib::Errorf("dialing confirmation address: %v", hp.error());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0)
    return lib::Errorf("dialing confirmation address: lookup %s: %s", address, std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  lib::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
    return lib::Errorf("dialing confirmation address: %v", lib::SysErrorFromErrno("dial tcp", address));
  if (Error err = lib::WriteAll(fd.get(), bytes, address))
    return lib::Errorf("writing confirmation bytes to %s: %v", address, err);
  return {};
}

bool unsetOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v;
}

// Runs on every way out of run, all of them failures.
class RunCleanup {
 public:
  RunCleanup(std::function<void()> undo_limits, log::Logger previous)
      : undo_limits_(std::move(undo_limits)), previous_(std::move(previous)) {}
  ~RunCleanup() {
    undo_limits_();
    UnbufferDefaultLogger(previous_);
  }

 private:
  std::function<void()> undo_limits_;
  log::Logger previous_;
};

}  // namespace

CommandResult cmdRun(const Flags& flags) {
  TrapSignals();
  lib::log::BufferedDefault buffered = BufferedLog();
  const log::Logger& logger = buffered.buffering;
  RunCleanup cleanup(setResourceLimits(logger), buffered.previous);

  const std::string config_flag = flags.String("config");
  const std::string adapter_flag = flags.String("adapter");
  const std::string pidfile = flags.String("pidfile");
  const std::string pingback_address = flags.String("pingback");
  if (Error err = handleEnvFileFlag(flags)) return {1, err};
  if (flags.Bool("environ")) printEnvironment();

  LoadedConfig config;
  bool resumed = false;
  if (flags.Bool("resume")) {
    const std::string autosave = ConfigAutosavePath();
    Result<std::string> saved = lib::ReadFile(autosave, kMaxAutosaveSize);
    if (saved) {
      if (!config_flag.empty())
        logger.Warn("--config and --resume flags were used together; ignoring --config and resuming from last "
                    "configuration",
                    log::String("autosave_file", autosave));
      else
        logger.Info("resuming from last configuration", log::String("autosave_file", autosave));
      config.json = std::move(*saved);
      resumed = true;
    } else if (lib::Is(saved.error(), lib::ErrNotExist())) {
      logger.Info("no autosave file exists", log::String("autosave_file", autosave));
    } else {
      return {1, saved.error()};
    }
  }
  if (!resumed) {
    Result<LoadedConfig> loaded = LoadConfig(config_flag, adapter_flag);
    if (!loaded) return {1, loaded.error()};
    config = std::move(*loaded);
  }

  if (!pidfile.empty()) {
    if (Error err = PIDFile(pidfile))
      logger.Error("unable to write PID file", log::String("pidfile", pidfile), log::Err(err));
  }

  if (!config.file.empty()) {
    SetLastConfig(config.file, config.adapter, [](std::string file, std::string adapter) -> Error {
      Result<LoadedConfig> reloaded = LoadConfig(file, adapter);
      if (!reloaded) return reloaded.error();
      return Load(reloaded->json, true);
    });
  }

  if (Error err = Load(config.json, true)) return {1, lib::Errorf("loading initial config: %v", err)};
  log::Log().Info("serving initial configuration");

  if (!pingback_address.empty()) {
    Error err;
    Result<std::string> confirmation = readStdin(1 << 20);
    if (!confirmation) {
      err = lib::Errorf("reading confirmation bytes from stdin: %v", confirmation.error());
    } else {
      err = pingback(pingback_address, *confirmation);
    }
    // The configuration already runs: the exit sequence stops it, removes
    // the PID file and releases the storage locks before the process ends
    // with the command's failure.
    if (err) failAfterServing(err);
  }

  if (flags.Bool("watch")) ProcessRuntime().Spawn(watchConfigFile(config.file, config.adapter));

  if (unsetOrEmpty("HOME") && unsetOrEmpty("USERPROFILE") &&
      (unsetOrEmpty("XDG_DATA_HOME") || unsetOrEmpty("XDG_CONFIG_HOME") || unsetOrEmpty("XDG_CACHE_HOME")))
    log::Log().Warn(
        "neither HOME nor USERPROFILE environment variables are set - please fix; some assets might be stored in "
        "./ferni");

  // Serve until the exit sequence ends the process.
  while (true) ::pause();
}

}  // namespace ferni::cmd
