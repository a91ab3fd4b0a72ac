/*
 * Maps log levels to their lower-case, upper-case and coloured names and to a colour number, and
 * finds a level by its lower-case name. Both directions use one table whose index is the level's
 * value plus one.
 */
#include "lib/log/level.h"

#include <array>

namespace ferni::lib::log {
namespace {

struct LevelTexts {
  std::string_view lower;
  std::string_view upper;
  std::string_view colored;
  int color;
};

// #code turns the number into text, so the escape sequence is joined at compile time.
#define FERNI_COLORED(code, text) "\x1b[" #code "m" text "\x1b[0m"
constexpr std::array<LevelTexts, 7> kTexts = {{
    {"debug", "DEBUG", FERNI_COLORED(35, "DEBUG"), 35},
    {"info", "INFO", FERNI_COLORED(34, "INFO"), 34},
    {"warn", "WARN", FERNI_COLORED(33, "WARN"), 33},
    {"error", "ERROR", FERNI_COLORED(31, "ERROR"), 31},
    {"dpanic", "DPANIC", FERNI_COLORED(31, "DPANIC"), 31},
    {"panic", "PANIC", FERNI_COLORED(31, "PANIC"), 31},
    {"fatal", "FATAL", FERNI_COLORED(31, "FATAL"), 31},
}};
#undef FERNI_COLORED

// Values outside the enum cannot come from the logger's own methods; they
// still print as something recognisable rather than reading out of bounds.
const LevelTexts& textsOf(Level l) {
  static constexpr LevelTexts kUnknown = {"Level(?)", "LEVEL(?)", "\x1b[31mLEVEL(?)\x1b[0m", 31};
  // The lowest level, debug, is -1 and maps to index 0; info is 0 and maps to 1.
  const int i = static_cast<int>(l) + 1;
  return i >= 0 && i < static_cast<int>(kTexts.size()) ? kTexts[static_cast<size_t>(i)] : kUnknown;
}

}  // namespace

std::string_view LevelName(Level l) { return textsOf(l).lower; }
std::string_view LevelCapitalName(Level l) { return textsOf(l).upper; }
int LevelColor(Level l) { return textsOf(l).color; }
std::string_view LevelColoredName(Level l) { return textsOf(l).colored; }

// The match is exact: "info" is found, "INFO" gives nullopt. Subtracting one reverses the shift in
// textsOf.
std::optional<Level> LevelFromName(std::string_view name) {
  for (size_t i = 0; i < kTexts.size(); i++)
    if (kTexts[i].lower == name) return static_cast<Level>(static_cast<int>(i) - 1);
  return std::nullopt;
}

}  // namespace ferni::lib::log
