// The placeholders of a request's handler error: {http.error} and its
// status_code, status_text, id, trace and message.
#pragma once

#include "ferni/replacer.h"
#include "lib/base/error.h"

namespace ferni::fernihttp {

// Makes repl answer those names from err, from now on. The values are made
// when a name is looked up: most error pages and logs read one or two, or
// none.
void SetErrorPlaceholders(Replacer& repl, const lib::Error& err);

}  // namespace ferni::fernihttp
