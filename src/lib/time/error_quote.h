// Quoting of user text inside time and duration error messages. Unlike the
// general Quote, every byte outside printable ASCII is written as \xNN: such
// input is unexpected here and the bytes are what the user needs to see.
#pragma once

#include <string>
#include <string_view>

namespace ferni::lib::time_internal {

void AppendErrorQuote(std::string& out, std::string_view s);
std::string ErrorQuote(std::string_view s);

}  // namespace ferni::lib::time_internal
