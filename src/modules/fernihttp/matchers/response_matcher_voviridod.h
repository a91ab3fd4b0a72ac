// The Voviridod form of named response matchers, for the directives that
// hold them (encode, reverse_proxy's handle_response, ...):
//
//   @name status 2xx 304
//   @name header Content-Type text/*
//   @name {
//     status 5xx
//     header !Cache-Control
//   }
#pragma once

#include <map>
#include <string>

#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "modules/fernihttp/response_matcher.h"

namespace ferni::fernihttp {

// Reads one definition (d over the segment that starts with its name) into
// matchers under that name as written; a name already there fails.
lib::Error ParseNamedResponseMatcher(ferniconfig::voviridod::Dispenser& d,
                                     std::map<std::string, ResponseMatcher>& matchers);

}  // namespace ferni::fernihttp
