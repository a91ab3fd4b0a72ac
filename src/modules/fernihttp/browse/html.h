// The HTML form of a listing: the built-in page, or the configured template
// file, executed with the templates handler's context and the listing.
#pragma once

#include <memory>
#include <string>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/browse/listing.h"
#include "modules/fernihttp/fileserver/browse.h"

namespace ferni::fernihttp::browse {

// Renders the page into out. A template that cannot be prepared gives the
// plain error "parsing browse template: ..."; a failed execution a
// HandlerError (500, or the status of one among its causes).
lib::async::Task<lib::Error> renderHTML(std::shared_ptr<const Listing> listing, const fileserver::BrowseRequest& b,
                                        lib::http::ResponseWriter& w, lib::http::Request& r, std::string& out);

}  // namespace ferni::fernihttp::browse
