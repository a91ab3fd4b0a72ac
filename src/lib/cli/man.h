// Manual pages in roff for the commands of a tree, one page per command.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::cli {

class Command;

struct ManHeader {
  std::string title;    // the page header's title
  std::string section;  // "1", "8", ...
  std::string date;     // optional; left out when empty, so that pages are reproducible
  std::string source;   // optional, e.g. the program and its version
  std::string manual;   // optional, e.g. "System Administration"
};

// The page of one command: name, synopsis, description, options, examples
// and the related pages (parent and subcommands), which are named by their
// command path words joined by separator.
std::string GenManPage(const Command& cmd, const ManHeader& header, std::string_view separator = "-");

// Writes the page of every available command of the tree under root, root
// included and each command after its subcommands, into dir (which must
// exist) as "<command path words joined by separator>.<section>", created
// or truncated with mode 0666 less the umask.
Error GenManTree(Command& root, const ManHeader& header, std::string_view dir, std::string_view separator);

}  // namespace ferni::lib::cli
