/*
 * Turns the process's argument vector into an exit status and ends the process with it. The
 * certificate library's settings are applied during static initialization, before Main is entered.
 * Main then stores the arguments, builds the command tree, executes it and passes the resulting
 * error through exitStatus.
 */
#include "cmd/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "ferni/build_info.h"
#include "ferni/exit.h"
#include "morvane/default_config.h"

namespace ferni::cmd {

namespace {

// Process-start settings of the certificate library.
[[maybe_unused]] const bool kProcessSettings = [] {
  const char* env = std::getenv("USERAGENT");
  morvane::SetUserAgent(userAgentText(Version().simple, env ? std::optional<std::string_view>(env) : std::nullopt));
  morvane::SetDefaultACMEAgreed(true);
  return true;
}();

// The vector is allocated once and never freed, so references from processArgs stay valid even
// while static objects are destroyed at exit.
std::vector<std::string>& args() {
  static std::vector<std::string>* a = new std::vector<std::string>;
  return *a;
}

}  // namespace

const std::vector<std::string>& processArgs() { return args(); }

int exitStatus(const Error& err) {
  if (!err) return 0;
  if (const ExitError* e = lib::As<ExitError>(err)) return e->exit_code;
  return 1;
}

std::string userAgentText(std::string_view simple_version, std::optional<std::string_view> useragent_env) {
  if (simple_version.starts_with('v')) simple_version.remove_prefix(1);
  std::string ua = "Ferni/" + std::string(simple_version);
  if (useragent_env) ua = std::string(*useragent_env) + " " + ua;
  return ua;
}

int Main(int argc, char** argv) {
  if (argc < 1) {
    std::fputs("[FATAL] no arguments provided by OS; args[0] must be command\n", stdout);
    exitProcessNow(1);
    return 1;
  }
  args().assign(argv, argv + argc);
  std::unique_ptr<lib::cli::Command> root = rootCommandFactory().Build();
  // The tree gets the arguments without the program name: for "ferni run --config x" it sees
  // "run", "--config" and "x".
  int status = exitStatus(root->execute(std::span<const std::string>(args()).subspan(1)));
  exitProcessNow(status);
  return status;
}

}  // namespace ferni::cmd
