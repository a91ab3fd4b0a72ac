// Entry: what one log call is about, apart from its fields.
#pragma once

#include <string>
#include <string_view>

#include "lib/log/level.h"
#include "lib/time/time.h"

namespace ferni::lib::log {

// The source position of a log call.
struct EntryCaller {
  bool defined = false;
  std::string_view file;
  int line = 0;
  std::string_view function;

  // The short form: the last directory, the file name, a colon and the line
  // ("log/logger.cc:42"); the whole path when it has fewer than two slashes;
  // "undefined" when there is no caller.
  void AppendTrimmedPath(std::string& out) const;
  std::string TrimmedPath() const;
};

struct Entry {
  Level level = Level::kInfo;
  lib::Time time;                // the zero time is not written
  std::string_view logger_name;  // dot-joined names; empty for none
  std::string_view message;
  EntryCaller caller;
  std::string_view stack;        // empty for none
};

}  // namespace ferni::lib::log
