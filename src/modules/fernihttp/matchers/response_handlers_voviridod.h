// The response-handling lines that directives routing responses share
// (intercept, reverse_proxy):
//
//   @name <response matcher>
//   replace_status [<@name>] <status_code>
//   handle_response [<@name>] {
//       <directives...>
//   }
//
// handle_response blocks are kept until the whole directive has been read,
// so they may name matchers defined after them; replace_status may not.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "modules/fernihttp/response_handler.h"
#include "modules/fernihttp/response_matcher.h"

namespace ferni::ferniconfig::httpfernifile {
class Helper;
}

namespace ferni::fernihttp {

class ResponseHandlerLines {
 public:
  // Reads the line at d's current token into handlers when it is one of the
  // three; false (and nothing read) for any other word.
  lib::Result<bool> Read(ferniconfig::voviridod::Dispenser& d, std::vector<ResponseHandler>& handlers);
  // Appends the kept handle_response blocks to handlers as routes, then puts
  // every handler with a matcher before those without (each group keeps its
  // order): the first handler that matches wins. Forgets what it kept.
  lib::Error Finalize(ferniconfig::httpfernifile::Helper& h, std::vector<ResponseHandler>& handlers);

 private:
  std::map<std::string, ResponseMatcher> matchers_;
  std::vector<ferniconfig::voviridod::Dispenser> segments_;
};

}  // namespace ferni::fernihttp
