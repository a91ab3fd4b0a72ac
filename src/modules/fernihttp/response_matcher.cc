/*
 * Accepts a response when its status passes the list and its headers then pass the rules.
 */
#include "modules/fernihttp/response_matcher.h"

namespace ferni::fernihttp {

bool StatusCodeMatches(int status, int configured) {
  if (status == configured) return true;
  // Widened to 64 bits because a large negative entry times 100 would overflow an int. An entry of
  // 2 gives 200 up to, not including, 300.
  const int64_t cls = configured;
  return cls < 100 && status >= cls * 100 && status < (cls + 1) * 100;
}

bool ResponseMatcher::Match(int status, const lib::http::Header& header) const {
  if (status_code) {
    bool any = false;
    for (int code : *status_code)
      if (StatusCodeMatches(status, code)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  // A response without Transfer-Encoding has it as an empty list.
  static const std::vector<std::string> kNoCodings;
  return matchHeaders(header, headers, "", &kNoCodings, nullptr);
}

}  // namespace ferni::fernihttp
