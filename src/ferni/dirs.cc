/*
 * Works out the home, configuration and data directories from the environment on each call,
 * treating a variable set to an empty string like one that is unset.
 */
#include "ferni/dirs.h"

#include <cstdlib>

#include "lib/base/files.h"

namespace ferni {

namespace {

std::string env(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string HomeDir() {
  std::string home = env("HOME");
  return home.empty() ? "." : home;
}

std::string AppConfigDir() {
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return lib::PathJoin(xdg, "ferni");
  if (std::string home = env("HOME"); !home.empty()) return lib::PathJoin(home, ".config", "ferni");
  return "./ferni";
}

std::string AppDataDir() {
  if (std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) return lib::PathJoin(xdg, "ferni");
  if (std::string home = env("HOME"); !home.empty()) return lib::PathJoin(home, ".local", "share", "ferni");
  return "./ferni";
}

}  // namespace ferni
