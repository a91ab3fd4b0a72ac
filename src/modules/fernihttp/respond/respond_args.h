// How the respond command reads its unflagged argument and its header flags.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"

namespace ferni::fernihttp::respond {

struct StatusAndBody {
  int64_t status = 200;
  std::string body;
};

// The status and body once the unflagged arguments are applied to the
// flags' values: a lone argument is the status when it reads as a decimal
// integer from 100 to 999 and no status flag was given, else the body unless
// the body flag gave one. status_flag_given: "--status" was on the command
// line.
lib::Result<StatusAndBody> applyUnflaggedArgs(const std::vector<std::string>& args, StatusAndBody flags,
                                              bool status_flag_given);

// The header fields of the "header" flag's values ("Field: value"), in
// canonical form; a later value of a field replaces an earlier one.
lib::Result<lib::http::Header> parseHeaderFlags(const std::vector<std::string>& values);

}  // namespace ferni::fernihttp::respond
