// Pieces of the built-in directives that other parts of the adapter and its
// tests use.
#pragma once

#include <span>
#include <string>

#include "lib/base/error.h"

namespace ferni::ferniconfig::httpfernifile {

// The error-route condition for handle_errors' status arguments: classes
// such as 5xx and exact codes such as 404, each three characters; empty for
// none. Errors name the bad argument ("bad status value '%s'").
lib::Result<std::string> statusCodesExpression(std::span<const std::string> codes);

}  // namespace ferni::ferniconfig::httpfernifile
