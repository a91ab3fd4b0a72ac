// A broken invariant or a duplicate registration: a programming error that
// no caller could handle, so the process stops with a message.
#pragma once

#include <string_view>

namespace ferni::lib {

// Writes "panic: <message>" to stderr and aborts.
[[noreturn]] void Panic(std::string_view message);

}  // namespace ferni::lib
