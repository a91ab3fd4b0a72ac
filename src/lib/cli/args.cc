/*
 * Builds the functions that decide whether a command accepts its positional arguments. Factories
 * that take limits or other rules keep them by value in the closure they return, and an empty
 * Error from that closure means acceptance. Command::runParsed calls it with the arguments left
 * after flag parsing.
 */
#include "lib/cli/args.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/cli/command.h"

namespace ferni::lib::cli {

namespace {
// Being signed, the result compares directly with an int limit: with no arguments and n = -1, 0 >
// -1 holds and MaximumNArgs reports an error.
int count(std::span<const std::string> args) { return static_cast<int>(args.size()); }
}  // namespace

PositionalArgs ArbitraryArgs() {
  return [](const Command&, std::span<const std::string>) { return Error(); };
}

PositionalArgs NoArgs() {
  return [](const Command& cmd, std::span<const std::string> args) {
    if (!args.empty()) return Errorf("unknown command %q for %q", args[0], cmd.commandPath());
    return Error();
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) {
    if (count(args) != n) return Errorf("accepts %d arg(s), received %d", n, count(args));
    return Error();
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) {
    if (count(args) > n) return Errorf("accepts at most %d arg(s), received %d", n, count(args));
    return Error();
  };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) {
    if (count(args) < n) return Errorf("requires at least %d arg(s), only received %d", n, count(args));
    return Error();
  };
}

PositionalArgs RangeArgs(int min, int max) {
  // Both ends are inclusive: RangeArgs(1, 2) rejects 0 and 3 arguments.
  return [min, max](const Command&, std::span<const std::string> args) {
    if (count(args) < min || count(args) > max)
      return Errorf("accepts between %d and %d arg(s), received %d", min, max, count(args));
    return Error();
  };
}

PositionalArgs OnlyValidArgs() {
  return [](const Command& cmd, std::span<const std::string> args) {
    // The list is read from the command at check time, so it may be filled after the rule is
    // built. If it is empty, any argument fails.
    for (const std::string& a : args) {
      if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), a) == cmd.valid_args.end())
        return Errorf("invalid argument %q for %q", a, cmd.commandPath());
    }
    return Error();
  };
}

PositionalArgs MatchAll(std::vector<PositionalArgs> rules) {
  return [rules = std::move(rules)](const Command& cmd, std::span<const std::string> args) {
    // A rule runs only when those before it passed; an empty list accepts everything.
    for (const PositionalArgs& rule : rules)
      if (Error err = rule(cmd, args)) return err;
    return Error();
  };
}

}  // namespace ferni::lib::cli
