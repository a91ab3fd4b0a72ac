// The Voviridod side of header operations: one field line turned into an
// operation, shared with the directives of other handlers (reverse_proxy's
// header_up and header_down, push), and the header and request_header
// directives:
//
//   header [<matcher>] [<field> [<value> [<replacement>]]] {
//       <field> [<value> [<replacement>]]
//       defer
//       match { status <codes...>; header [!]<field> [<value>] }
//   }
//   request_header [<matcher>] <field> [<value> [<replacement>]]
//
// A field prefix picks the operation: "+" adds, "-" deletes, "?" sets a
// default (response only), ">" sets or replaces after the handlers ran; no
// prefix sets, and a replacement makes it a regular-expression replace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/error.h"
#include "modules/fernihttp/headers/headers.h"

namespace ferni::fernihttp::headers {

// Adds one field line to ops. resp, when given, is the response set whose
// operation set ops is; it may become deferred or get a requirement.
lib::Error applyHeaderOp(HeaderOps& ops, RespHeaderOps* resp, std::string_view field, const std::string& value,
                         const std::optional<std::string>& replacement);

// The header directive: its routes (a main one and one per default field).
lib::Result<std::vector<ferniconfig::httpfernifile::ConfigValue>> parseVoviridod(
    ferniconfig::httpfernifile::Helper& h);
// The request_header directive: one route.
lib::Result<std::vector<ferniconfig::httpfernifile::ConfigValue>> parseReqHdrVoviridod(
    ferniconfig::httpfernifile::Helper& h);

}  // namespace ferni::fernihttp::headers
