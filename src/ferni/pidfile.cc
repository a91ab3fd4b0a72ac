/*
 * Writes the process ID to a file and remembers, under a mutex, where it went.
 */
#include "ferni/pidfile.h"

#include <unistd.h>

#include <mutex>

#include "lib/base/files.h"

namespace ferni {

namespace {

struct PidFileState {
  std::mutex mu;
  std::string path;
};
PidFileState& pidFileState() {
  // Never deleted, so the path can still be read while the process exits.
  static PidFileState* s = new PidFileState;
  return *s;
}

}  // namespace

lib::Error PIDFile(std::string_view path) {
  std::string content = std::to_string(::getpid());
  content.push_back('\n');
  // Returning before the state is touched keeps the path of an earlier successful write.
  if (lib::Error err = lib::WriteFileAtomic(path, content, 0600)) return err;
  PidFileState& s = pidFileState();
  std::lock_guard lock(s.mu);
  s.path = std::string(path);
  return {};
}

std::string pidFilePath() {
  PidFileState& s = pidFileState();
  std::lock_guard lock(s.mu);
  return s.path;
}

}  // namespace ferni
