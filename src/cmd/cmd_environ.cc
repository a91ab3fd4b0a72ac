// environ, and the environment report that run --environ prints too.
#include <unistd.h>

#include <string>

#include "cmd/config_loading.h"
#include "cmd/utility_commands.h"
#include "ferni/build_info.h"
#include "ferni/dirs.h"
#include "ferni/lifecycle.h"
#include "lib/async/limits.h"
#include "lib/base/format.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ferni::cmd {

namespace {

// Fixed by the preprocessor, so this names the platform the program was built for.
constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// Clang is tested by its own macro; whatever else built the program is reported as gcc.
constexpr std::string_view kCompiler =
#if defined(__clang__)
    "clang";
#else
    "gcc";
#endif

std::string workingDirectory() {
  std::string buf(4096, '\0');
  // A path that does not fit in 4096 bytes makes getcwd fail. The error text then takes the place
  // of the path, so the rest of the report still prints.
  if (!::getcwd(buf.data(), buf.size())) return lib::Sprintf("<error: %v>", lib::SysErrorFromErrno("getwd"));
  // Cuts the buffer at the terminating NUL, or the padding would be printed too.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

void printEnvironment() {
  std::string out;
  out += lib::Sprintf("ferni.HomeDir=%s\n", HomeDir());  // "." when unknown
  out += lib::Sprintf("ferni.AppDataDir=%s\n", AppDataDir());
  out += lib::Sprintf("ferni.AppConfigDir=%s\n", AppConfigDir());
  out += lib::Sprintf("ferni.ConfigAutosavePath=%s\n", ConfigAutosavePath());
  out += lib::Sprintf("ferni.Version=%s\n", Version().full);
  out += lib::Sprintf("system.OS=%s\n", kOS);
  out += lib::Sprintf("system.Arch=%s\n", kArch);
  out += lib::Sprintf("system.Compiler=%s\n", kCompiler);
  // Counts the processors online in the system; the next line reports separately what the async
  // library counts as usable.
  out += lib::Sprintf("system.NumCPU=%d\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  out += lib::Sprintf("system.UsableCPUs=%d\n", lib::async::UsableCpus());
  out += lib::Sprintf("system.Toolchain=%s\n", ReadBuildInfo()->toolchain);
  // The second newline leaves a blank line between the fixed report and the variables.
  out += lib::Sprintf("system.WorkingDir=%s\n\n", workingDirectory());
  // The array ends with a null pointer. The array pointer itself can also be null, for instance
  // after clearenv, and then no variables are listed.
  for (char** e = environ; e && *e; ++e) {
    out += *e;
    out += "\n";
  }
  writeStdout(out);
}

CommandResult cmdEnviron(const Flags& flags) {
  // Comes before the report so that variables this step puts in the environment are listed too.
  if (Error err = handleEnvFileFlag(flags)) return {1, err};
  printEnvironment();
  return {};
}

}  // namespace ferni::cmd
