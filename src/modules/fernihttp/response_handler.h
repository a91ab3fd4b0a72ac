// What a handler that routes responses (the reverse proxy, the response
// interceptor) does with a response that its matcher accepts: replace the
// status, or run routes of its own.
#pragma once

#include <optional>

#include "lib/json/record.h"
#include "modules/fernihttp/response_matcher.h"
#include "modules/fernihttp/route.h"
#include "modules/fernihttp/weak_string.h"

namespace ferni::fernihttp {

struct ResponseHandler {
  // Absent: every response.
  std::optional<ResponseMatcher> match;
  // Decimal, may hold placeholders; empty: keep the status.
  WeakString status_code;
  // Absent: no routes; present, even empty: the routes run.
  std::optional<RouteList> routes;
};
FERNI_JSON_FIELDS(ResponseHandler, (match, "match", omitempty), (status_code, "status_code", omitempty),
                  (routes, "routes", omitempty));

}  // namespace ferni::fernihttp
