/*
 * Shortens a call's source position to its last directory, file name and line, appended to a
 * buffer or returned as a new string.
 */
#include "lib/log/entry.h"

#include <charconv>

namespace ferni::lib::log {

void EntryCaller::AppendTrimmedPath(std::string& out) const {
  if (!defined) {
    out += "undefined";
    return;
  }
  std::string_view path = file;
  const size_t last = path.rfind('/');
  // With "/a/log/x.cc" last is 6 and before is 2, leaving "log/x.cc". With last at 0, last - 1
  // would wrap around to npos.
  if (last != std::string_view::npos && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path = path.substr(before + 1);
  }
  out += path;
  out.push_back(':');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, line);
  out.append(buf, r.ptr);
}

std::string EntryCaller::TrimmedPath() const {
  std::string out;
  AppendTrimmedPath(out);
  return out;
}

}  // namespace ferni::lib::log
