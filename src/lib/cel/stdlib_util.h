// Helpers shared by the files that declare built-in functions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "lib/cel/env.h"

namespace ferni::lib::cel {

#define CEL_IMPL [](std::span<const Value> a, [[maybe_unused]] EvalContext& ctx) -> Value

inline Type TA() { return Type::Param("A"); }
inline Type TB() { return Type::Param("B"); }

inline Value Overflow() { return Value::ErrorText("integer overflow"); }

// Declares one function with its overloads; aborts the env build on a
// duplicate.
inline Error Declare(Env& env, std::string name, std::vector<OverloadDecl> overloads) {
  FunctionDecl d;
  d.name = std::move(name);
  d.overloads = std::move(overloads);
  return env.addFunction(std::move(d));
}

// Code-point offsets of text: byte offset of the i-th code point, or npos.
size_t ByteOffsetOfRune(std::string_view s, int64_t rune_index);
// Number of code points before byte offset b.
int64_t RuneIndexOfByte(std::string_view s, size_t b);

Error InstallTimeFunctions(Env& env);
Error InstallConversions(Env& env);

}  // namespace ferni::lib::cel
