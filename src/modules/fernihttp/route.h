// A route of the HTTP app as configured: matcher sets and the handlers that
// run when one of them matches. Servers, subroutes and the config-file
// adapter write routes in this form.
#pragma once

#include <string>
#include <vector>

#include "lib/json/raw_json.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matcher.h"

namespace ferni::fernihttp {

struct Route {
  // Within one request, only the first matching route of a group runs.
  std::string group;
  // Absent: the route matches every request.
  RawMatcherSets match;
  // Each handler names its module in its member "handler".
  std::vector<lib::json::RawJSON> handle;
  // No later route of the same list runs after this one matched.
  bool terminal = false;

  // No group, matchers or handlers, and not terminal.
  bool Empty() const;
};
FERNI_JSON_FIELDS(Route, (group, "group", omitempty), (match, "match", omitempty, module("http.matchers")),
                  (handle, "handle", omitempty, module("http.handlers", "handler")),
                  (terminal, "terminal", omitempty));

using RouteList = std::vector<Route>;

}  // namespace ferni::fernihttp
