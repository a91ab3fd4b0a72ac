// A directory listing: the entries of one directory as a visitor sees them,
// sorted and paged, with the sizes and breadcrumbs that its pages show. It
// knows nothing of requests; the handler (browse.cc) fills and writes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/record.h"
#include "lib/time/time.h"

namespace ferni::fernihttp::browse {

// One entry of a listing.
struct FileInfo {
  std::string Name;  // a directory's (or a link to one) ends with "/"
  int64_t Size = 0;  // a link's target's when it could be examined
  std::string URL;   // "./" and the name escaped as a path
  lib::Time ModTime;  // the entry's own, in UTC
  uint32_t Mode = 0;
  bool IsDir = false;
  bool IsSymlink = false;
  std::string SymlinkPath;  // only when links are revealed
  std::string lower_name;   // filled for the sorts by name and size

  bool HasExt(std::span<const std::string> exts) const;
  std::string HumanSize() const;
  std::string HumanModTime(std::string_view layout) const { return ModTime.UTC().Format(layout); }
};
FERNI_JSON_FIELDS(FileInfo, (Name, "name"), (Size, "size"), (URL, "url"), (ModTime, "mod_time"), (Mode, "mode"),
                  (IsDir, "is_dir"), (IsSymlink, "is_symlink"), (SymlinkPath, "symlink_path", omitempty));

struct Crumb {
  std::string Link;  // relative link to that ancestor
  std::string Text;  // the decoded segment
};

// The sort keys and orders a listing knows.
inline constexpr std::string_view kSortName = "name";
inline constexpr std::string_view kSortNameDirFirst = "namedirfirst";
inline constexpr std::string_view kSortSize = "size";
inline constexpr std::string_view kSortTime = "time";
inline constexpr std::string_view kOrderAsc = "asc";
inline constexpr std::string_view kOrderDesc = "desc";
bool isSortKey(std::string_view s);
bool isSortOrder(std::string_view s);

struct Listing {
  std::string Name;  // last element of the decoded path ("/" at the root)
  std::string Path;  // the escaped request path, cleaned
  bool CanGoUp = false;
  std::vector<FileInfo> Items;
  int64_t Offset = 0;
  int64_t Limit = 0;
  int64_t NumDirs = 0;
  int64_t NumFiles = 0;
  int64_t TotalFileSize = 0;
  int64_t TotalFileSizeFollowingSymlinks = 0;
  std::string Sort;
  std::string Order;
  std::string Layout;  // "grid", "list" or empty
  lib::Time last_modified;  // the latest of the directory's and its entries', UTC

  std::vector<Crumb> Breadcrumbs() const;
  std::string HumanTotalFileSize() const;
  std::string HumanTotalFileSizeFollowingSymlinks() const;

  // Records the key and order, sorts, then drops offset entries and keeps
  // limit of the rest (texts that do not read as positive numbers are
  // passed over).
  void applySortAndLimit(std::string_view sort, std::string_view order, std::string_view limit,
                         std::string_view offset);

  // The forms a listing is answered in.
  lib::Error appendJSON(std::string& out) const;
  // A tab-aligned table; an empty layout prints "January 2, 2006 at 15:04:05".
  void appendText(std::string& out, std::string_view time_layout) const;
};

inline constexpr std::string_view kDefaultPlainTimeLayout = "January 2, 2006 at 15:04:05";

// 1024-based sizes: "9 B", "1.5 KiB", "15 KiB", "10 KiB" for 10239.
std::string humanSize(int64_t bytes);

// A name as a path: letters, digits and -_.~$&+,/:;=@ stay, every other
// byte is %XX (upper-case hexadecimal).
std::string escapeEntryName(std::string_view name);

// Rows of cells aligned with tabs: every column but the last as wide as its
// widest cell plus one, rounded up to a multiple of 8; cells are followed by
// as many tabs as reach the column's end.
void appendTabAligned(std::string& out, const std::vector<std::vector<std::string>>& rows);

}  // namespace ferni::fernihttp::browse
