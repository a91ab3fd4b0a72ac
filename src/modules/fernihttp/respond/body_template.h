// The body of the respond command's responses: a text template over the
// number, port and address of the server that sends it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::fernihttp::respond {

struct BodyData {
  int64_t N = 0;        // the server's number, from 0
  unsigned Port = 0;    // its listener's port
  std::string Address;  // its listen address
};

// Renders text, the template named "body". Its actions are {{.N}},
// {{.Port}} and {{.Address}} (white space inside the braces allowed, "{{- "
// and " -}}" trim the white space beside the action) and comments
// {{/* ... */}}; anything else fails.
lib::Result<std::string> RenderBody(std::string_view text, const BodyData& data);

}  // namespace ferni::fernihttp::respond
