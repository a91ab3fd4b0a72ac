// The hash-password command: prints the hash text of a password for the
// basic_auth accounts of a configuration.
#pragma once

#include <string>

#include "cmd/commands.h"
#include "lib/base/error.h"

namespace ferni::fernihttp::ferniauth {

// Reads fd up to and including the first line feed, or to its end; drops the
// line feed and, only then, one carriage return before it.
lib::Result<std::string> readPasswordLine(int fd);

cmd::CommandResult cmdHashPassword(const cmd::Flags& flags);

}  // namespace ferni::fernihttp::ferniauth
