// Media types by file extension: a small built-in table, then the system's
// mime.types.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::http {

// The media type for an extension such as ".html" (the dot included; case
// is ignored when the exact case is unknown), "" when unknown. Text types
// carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);
// Registers (or replaces) the type of an extension.
Error AddExtensionType(std::string_view ext, std::string_view type);
// The extension of a path's last element, from its last dot; "" when none.
std::string_view PathExt(std::string_view path);

}  // namespace ferni::lib::http
