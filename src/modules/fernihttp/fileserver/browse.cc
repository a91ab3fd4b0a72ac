/*
 * Checks the sort options of directory listings and hands listing requests to whichever
 * DirectoryLister is installed in a process-wide pointer.
 */
#include "modules/fernihttp/fileserver/browse.h"

#include <atomic>

#include "lib/base/format.h"
#include "modules/fernihttp/handler_error.h"

namespace ferni::fernihttp::fileserver {

namespace {
std::atomic<DirectoryLister*> g_lister{nullptr};
}  // namespace

lib::Error Browse::validateSort() const {
  // Options are judged by position, and an empty list passes. With three options, the first two
  // are checked before the third is refused.
  for (size_t i = 0; i < sort.size(); ++i) {
    const std::string& opt = sort[i];
    if (i == 0 && opt != "name" && opt != "namedirfirst" && opt != "size" && opt != "time") {
      return lib::Errorf("the first option must be one of the following: %s, %s, %s, %s, but got %s", "name",
                         "namedirfirst", "size", "time", opt);
    }
    if (i == 1 && opt != "asc" && opt != "desc")
      return lib::Errorf("the second option must be one of the following: %s, %s, but got %s", "asc", "desc", opt);
    if (i > 1) return lib::Errorf("only max 2 sort options are allowed, but got %d", sort.size());
  }
  return {};
}

// The release store pairs with the acquire load below, so a thread that sees the pointer also sees
// the lister's finished construction. The pointer is not owned: the lister must outlive its use.
void SetDirectoryLister(DirectoryLister* lister) { g_lister.store(lister, std::memory_order_release); }
DirectoryLister* GetDirectoryLister() { return g_lister.load(std::memory_order_acquire); }

lib::async::Task<lib::Error> serveBrowse(const BrowseRequest& b, lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) {
  // Loaded once, so the pointer tested is the one called even if the lister is replaced meanwhile.
  if (DirectoryLister* lister = GetDirectoryLister()) co_return co_await lister->ServeBrowse(b, w, r, next);
  co_return Error(501, lib::Error("directory listings are not available in this build"));
}

}  // namespace ferni::fernihttp::fileserver
