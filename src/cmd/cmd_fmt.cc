// fmt: prints, compares or rewrites a Voviridod in its canonical layout.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "cmd/config_loading.h"
#include "cmd/utility_commands.h"
#include "ferniconfig/voviridod/adapter.h"
#include "ferniconfig/voviridod/formatter.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/diff/diff.h"

namespace ferni::cmd {

namespace {

// Replaces the file (through a symbolic link, its target) by one holding
// data, keeping its permissions; readers see the old or the new text whole.
Error overwrite(const std::string& path, std::string_view data) {
  char resolved[PATH_MAX];
  // The link is resolved first so that the replacement lands on its target and the link survives.
  // If resolving fails, the path is used as given.
  std::string target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  struct stat st;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644. A file that cannot be examined gets 0600, access for its owner only.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  return lib::WriteFileAtomic(target, data, mode);
}

}  // namespace

CommandResult cmdFmt(const Flags& flags) {
  const std::string config_flag = flags.String("config");
  // A --config value and one argument together count as two files, even if they name the same one.
  if (flags.NArg() > 1 || (!config_flag.empty() && flags.NArg() == 1))
    return {1, lib::Errorf("fmt does not support multiple files %s %s", config_flag, lib::Join(flags.Args(), " "))};
  // An argument comes first, then --config, then Voviridod in the current directory.
  std::string file = flags.NArg() == 1 ? flags.Arg(0) : (!config_flag.empty() ? config_flag : "Voviridod");

  // Standard input is only formatted and printed: --overwrite, --diff and the formatting check
  // below do not apply to it.
  if (file == "-") {
    Result<std::string> input = readStdin(kMaxConfigSize);
    if (!input) return {1, lib::Errorf("reading stdin: %v", input.error())};
    writeStdout(ferniconfig::voviridod::Format(*input));
    return {};
  }

  Result<std::string> input = lib::ReadFile(file, kMaxConfigSize);
  if (!input) return {1, lib::Errorf("reading input file: %v", input.error())};
  const std::string output = ferniconfig::voviridod::Format(*input);

  // Takes precedence over --diff, prints nothing and skips the check at the end, since the file is
  // now formatted.
  if (flags.Bool("overwrite")) {
    if (Error err = overwrite(file, output)) return {1, lib::Errorf("overwriting formatted file: %v", err)};
    return {};
  }
  if (flags.Bool("diff")) {
    // The lines are views into input and output, so both strings must outlive the diff.
    std::vector<std::string_view> before = lib::diff::SplitLines(*input);
    std::vector<std::string_view> after = lib::diff::SplitLines(output);
    writeStdout(lib::diff::FormatLines(lib::diff::Lines(before, after)));
  } else {
    writeStdout(output);
  }

  // Checks the original text after the preview is printed, so unformatted input yields both the
  // output and exit code 1, which lets scripts use the command as a test.
  if (std::optional<ferniconfig::Warning> w = ferniconfig::voviridod::FormattingDifference(file, *input))
    return {1, lib::Errorf("%s:%d: Voviridod input is not formatted; Tip: use '--overwrite' to update your Voviridod "
                           "in-place instead of previewing it. Consult '--help' for more options",
                           file, w->line)};
  return {};
}

}  // namespace ferni::cmd
