// Rules for a command's positional arguments, checked after its flags are
// parsed and before it runs.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::cli {

class Command;

using PositionalArgs = std::function<Error(const Command& cmd, std::span<const std::string> args)>;

// Any number of arguments.
PositionalArgs ArbitraryArgs();
// None: `unknown command "x" for "path"`.
PositionalArgs NoArgs();
// "accepts %d arg(s), received %d"
PositionalArgs ExactArgs(int n);
// "accepts at most %d arg(s), received %d"
PositionalArgs MaximumNArgs(int n);
// "requires at least %d arg(s), only received %d"
PositionalArgs MinimumNArgs(int n);
// "accepts between %d and %d arg(s), received %d"
PositionalArgs RangeArgs(int min, int max);
// Every argument is one of the command's valid arguments:
// `invalid argument "x" for "path"`.
PositionalArgs OnlyValidArgs();
// Each rule in order; the first failure wins.
PositionalArgs MatchAll(std::vector<PositionalArgs> rules);

}  // namespace ferni::lib::cli
