// The admin router "admin.api.load": "/load" adapts a configuration of any
// registered format and applies it, "/adapt" only adapts it and returns the
// JSON document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/admin.h"
#include "ferni/modules.h"
#include "ferniconfig/warning.h"
#include "lib/async/task.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::ferniconfig {

class AdminLoad final : public Module, public AdminRouter {
 public:
  ModuleInfo FerniModule() const override;
  // "/load", then "/adapt".
  std::vector<AdminRoute> Routes() override;
};
FERNI_JSON_FIELDS(AdminLoad);

lib::async::Task<Error> handleLoad(lib::http::ResponseWriter& w, lib::http::Request& r);
lib::async::Task<Error> handleAdapt(lib::http::ResponseWriter& w, lib::http::Request& r);

// Adapts body in place with the adapter that the media type's subtype names
// ("text/voviridod": "voviridod"). An empty Content-Type, or a JSON media
// type, leaves body as it is. The adapter's warnings are appended to
// *warnings; a failed adaptation drops them.
Error adaptByContentType(std::string_view content_type, std::string& body, std::vector<Warning>* warnings);

}  // namespace ferni::ferniconfig
