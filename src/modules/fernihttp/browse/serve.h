// The steps of a listing that tests drive on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/fs/fs.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/browse/listing.h"
#include "modules/fernihttp/fileserver/browse.h"

namespace ferni::fernihttp::browse {

struct LoadRequest {
  const lib::fs::FS& fsys;
  std::string dir_path;  // in fsys
  std::string url_path;  // escaped and cleaned
  const std::vector<std::string>& hidden;
  int64_t file_limit = 0;  // 0: 10000; negative: all
  bool reveal_symlinks = false;
  bool os_paths = false;  // fsys is the system's own files (links can be read)
  const lib::log::Logger* logger = nullptr;
  std::function<bool()> cancelled;  // checked before each entry
};

// Reads the directory and builds its listing, unsorted (blocking).
lib::Result<std::shared_ptr<Listing>> loadDirectoryContents(const LoadRequest& in);

// The layout, sort key and order from the query, the configured defaults
// and the cookies (setting cookies for what the query or configuration
// chose), then sorting and paging.
void browseApplyQueryParams(lib::http::ResponseWriter& w, const lib::http::Request& r,
                            const fileserver::Browse& settings, Listing& l);

}  // namespace ferni::fernihttp::browse
