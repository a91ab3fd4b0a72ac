// Escaping of texts for the two line layouts.
#pragma once

#include <string>
#include <string_view>

namespace ferni::lib::log {

// The inside of a JSON string: backslash and double quote escaped, line feed,
// carriage return and tab as \n \r \t, other bytes below 0x20 as \u00XX, a
// byte that does not start valid UTF-8 as \ufffd; everything else as it is.
void AppendJSONEscaped(std::string& out, std::string_view s);

// Text printed raw on a console line, except that bytes below 0x20 and DEL
// are escaped as in JSON, so a value cannot forge new lines or columns.
void AppendConsoleEscaped(std::string& out, std::string_view s);

}  // namespace ferni::lib::log
