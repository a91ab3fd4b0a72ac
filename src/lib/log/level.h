// Log levels, from least to most severe, with the texts and terminal colours
// that encoders print for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferni::lib::log {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,  // panics in development mode only
  kPanic = 4,   // logs, then aborts the process
  kFatal = 5,   // logs, then exits with status 1
};

inline constexpr Level kMinLevel = Level::kDebug;
inline constexpr Level kMaxLevel = Level::kFatal;

// "debug", "info", ... ("Level(?)" for a value outside the enum).
std::string_view LevelName(Level l);
// "DEBUG", "INFO", ...
std::string_view LevelCapitalName(Level l);
// The ANSI colour code of the level: 35 magenta, 34 blue, 33 yellow, 31 red.
int LevelColor(Level l);
// The capital name wrapped in the level's colour: ESC "[34m" "INFO" ESC "[0m".
std::string_view LevelColoredName(Level l);
// The level of a lower-case name, as LevelName prints it.
std::optional<Level> LevelFromName(std::string_view name);

}  // namespace ferni::lib::log
