// Directory listings: the settings of the file server's "browse" member and
// the seam where the listing implementation (modules/fernihttp/browse)
// plugs in; without one, a directory without an index file under "browse"
// is answered 501.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::fileserver {

struct Browse {
  std::string template_file;
  bool reveal_symlinks = false;
  std::vector<std::string> sort;  // [name|namedirfirst|size|time, asc|desc]
  int file_limit = 0;
  std::string plain_time_format;

  // The checks made when the file server is provisioned.
  lib::Error validateSort() const;
};
FERNI_JSON_FIELDS(Browse, (template_file, "template_file", omitempty), (reveal_symlinks, "reveal_symlinks", omitempty),
                  (sort, "sort", omitempty), (file_limit, "file_limit", omitempty),
                  (plain_time_format, "plain_time_format", omitempty));

// What a listing gets: the directory to list and where it lies.
struct BrowseRequest {
  const Browse& settings;
  const lib::fs::FS& fsys;
  std::string_view root;
  std::string_view dir_path;  // the directory's path in fsys
  const std::vector<std::string>& hidden;  // this request's hide list
  // The file server's: a directory that vanishes while it is listed is
  // passed on like a missing file; its messages go to its logger.
  bool pass_thru = false;
  const lib::log::Logger* logger = nullptr;
};

class DirectoryLister {
 public:
  virtual ~DirectoryLister() = default;
  virtual lib::async::Task<lib::Error> ServeBrowse(const BrowseRequest& b, lib::http::ResponseWriter& w,
                                                   lib::http::Request& r, Handler& next) = 0;
};

// Installs the listing implementation (at process start); nullptr removes it.
void SetDirectoryLister(DirectoryLister* lister);
DirectoryLister* GetDirectoryLister();

// Lists the directory through the installed implementation, or fails with
// 501 when there is none.
lib::async::Task<lib::Error> serveBrowse(const BrowseRequest& b, lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next);

}  // namespace ferni::fernihttp::fileserver
