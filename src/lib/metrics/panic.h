// Programming errors in metric definitions (a negative counter increment,
// unordered buckets, a failed MustRegister) stop the process with a message.
#pragma once

#include <string_view>

namespace ferni::lib::metrics {

[[noreturn]] void Panic(std::string_view message);

}  // namespace ferni::lib::metrics
