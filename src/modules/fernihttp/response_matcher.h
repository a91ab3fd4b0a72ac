// Tests of a response by its status and header fields, for handlers that
// treat some responses specially (compression, proxied responses, deferred
// header changes). A plain value in those modules' configuration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/header.h"
#include "lib/json/record.h"
#include "modules/fernihttp/header_rules.h"

namespace ferni::fernihttp {

struct ResponseMatcher {
  // Absent: any status. Present: one of these; an entry below 100 is a
  // class (2 covers 200 to 299). An empty list accepts none.
  std::optional<std::vector<int>> status_code;
  HeaderRules headers;

  // Whether the status and the header rules both pass. Values are taken as
  // written (no placeholders), "Host" is read from the header, and a
  // missing Transfer-Encoding counts as present with no values.
  bool Match(int status, const lib::http::Header& header) const;
};
FERNI_JSON_FIELDS(ResponseMatcher, (status_code, "status_code", omitempty), (headers, "headers", omitempty));

// Whether status is configured, or lies in the class that a configured
// value below 100 names.
bool StatusCodeMatches(int status, int configured);

}  // namespace ferni::fernihttp
