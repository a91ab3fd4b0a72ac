// A non-fatal finding of a config adapter: where it was found and what.
#pragma once

#include <string>

#include "lib/json/record.h"

namespace ferni::ferniconfig {

struct Warning {
  std::string file;  // source file of the finding
  int line = 0;      // line in that file
  std::string directive;
  std::string message;

  // "file:line: message", or "file:line (directive): message".
  std::string String() const;

  bool operator==(const Warning&) const = default;
};
FERNI_JSON_FIELDS(Warning, (file, "file", omitempty), (line, "line", omitempty), (directive, "directive", omitempty),
                  (message, "message", omitempty));

}  // namespace ferni::ferniconfig
