// Virtual sub-requests of a page (httpInclude): a GET through the server's
// whole route chain, nested a bounded number of levels deep.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "modules/fernihttp/templates/template_context.h"

namespace ferni::fernihttp::templates {

// The request header that counts the nesting of virtual sub-requests.
inline constexpr std::string_view kIncludeDepthHeader = "Ferni-Templates-Include";

// The next nesting depth of a virtual sub-request made while serving a
// request that carries `header_value` in the depth header: 1 for none; an
// error for a value that is not a small non-negative integer ("parsing ...")
// or that is too deep ("virtual request cycle").
lib::Result<int> nextIncludeDepth(std::string_view header_value);

// Runs uri through the request's server as a GET sub-request (on the
// context's loop, waiting here) and gives the body it collected. Fails for a
// status of 400 or more ("http %d").
lib::Result<std::string> virtualRequest(const TemplateContext& ctx, std::string_view uri);

}  // namespace ferni::fernihttp::templates
