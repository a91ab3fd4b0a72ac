// Where a log call was made. The standard type needs compiler support that
// clang 14 (used for the fuzzers) lacks; the builtins below exist in both
// compilers.
#pragma once

#include <cstdint>

namespace ferni::lib::log {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation(file, line, function);
  }
  constexpr SourceLocation() = default;

  constexpr const char* file_name() const { return file_; }
  constexpr std::uint_least32_t line() const { return static_cast<std::uint_least32_t>(line_); }
  constexpr const char* function_name() const { return function_; }

 private:
  constexpr SourceLocation(const char* file, int line, const char* function)
      : file_(file), line_(line), function_(function) {}
  const char* file_ = "";
  int line_ = 0;
  const char* function_ = "";
};

}  // namespace ferni::lib::log
