// Environment placeholders: {$NAME} and {$NAME:default}, substituted in the
// raw text before it is lexed.
#pragma once

#include <string>
#include <string_view>

namespace ferni::ferniconfig::voviridod {

// input with every environment placeholder replaced by the variable's value
// (even when empty), else by the default when one is written, else by nothing.
// A placeholder with an empty name stays; a "{$" without a closing "}" ends
// substitution. Inserted values are not scanned again.
std::string replaceEnvVars(std::string_view input);

}  // namespace ferni::ferniconfig::voviridod
