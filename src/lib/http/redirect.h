// Redirect answers: Location, the status, and for GET and HEAD a short HTML
// note with the link (only when the handler set no Content-Type).
#pragma once

#include <string_view>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni::lib::http {

// Writes a redirect to location (an absolute path or URL, already escaped)
// with code (a 3xx status). Returns the writer's error.
async::Task<Error> Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);

}  // namespace ferni::lib::http
