/*
 * Sorts, pages and formats a directory listing that is already in memory. applySortAndLimit
 * changes Items in place, so it has to run before appendJSON or appendText, which write whatever
 * entries remain. The sorts by name and size compare lower_name, which applySortAndLimit fills
 * first. Sizes shown to people go through humanSize, and the text table through appendTabAligned.
 */
#include "modules/fernihttp/browse/listing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/http/url.h"

namespace ferni::fernihttp::browse {

namespace {

// A directory sorts before every file by size.
constexpr int64_t kDirSortSize = -(int64_t{1} << 31);

// Names that differ only in case, such as "A" and "a", compare equal, and std::sort leaves the
// order of equals open.
bool byName(const FileInfo& a, const FileInfo& b) { return a.lower_name < b.lower_name; }

bool byNameDirFirst(const FileInfo& a, const FileInfo& b) {
  if (a.IsDir != b.IsDir) return a.IsDir;
  return a.lower_name < b.lower_name;
}

bool bySize(const FileInfo& a, const FileInfo& b) {
  if (a.IsDir && b.IsDir) return a.lower_name < b.lower_name;
  const int64_t sa = a.IsDir ? kDirSortSize : a.Size;
  const int64_t sb = b.IsDir ? kDirSortSize : b.Size;
  return sa < sb;
}

bool byTime(const FileInfo& a, const FileInfo& b) { return a.ModTime.Before(b.ModTime); }

// A positive decimal number; past the 64-bit range the largest one. 0 for
// anything else.
int64_t positiveNumber(std::string_view text) {
  if (text.empty()) return 0;
  lib::Result<int64_t> n = lib::ParseInt(text, 10, 64);
  // "12" gives 12 and "-3" gives 0. "99999999999999999999" does not fit, so it fails to parse and
  // reaches the digit check below, which turns it into the largest value. A lone "+" would pass
  // that check with no digits at all, hence its separate test.
  if (n) return *n > 0 ? *n : 0;
  // Only an overlong run of digits counts as "very large".
  const bool digits = std::all_of(text.begin() + (text[0] == '+' ? 1 : 0), text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; }) &&
                      text != "+";
  return digits ? std::numeric_limits<int64_t>::max() : 0;
}

}  // namespace

bool isSortKey(std::string_view s) {
  return s == kSortName || s == kSortNameDirFirst || s == kSortSize || s == kSortTime;
}
bool isSortOrder(std::string_view s) { return s == kOrderAsc || s == kOrderDesc; }

// Compares plain suffixes, so "jpg" without a dot matches too and an empty extension matches every
// name. lower_name is empty unless a sort by name or size has run, so the name is lowered here
// when needed.
bool FileInfo::HasExt(std::span<const std::string> exts) const {
  const std::string lower = lower_name.empty() ? lib::ToLowerASCII(Name) : lower_name;
  for (const std::string& ext : exts) {
    if (lower.ends_with(lib::ToLowerASCII(ext))) return true;
  }
  return false;
}

std::string FileInfo::HumanSize() const { return humanSize(Size); }

std::string humanSize(int64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Without this case 9 would print as "9.0 B". Negative numbers also end here and print unscaled.
  if (bytes < 10) return lib::Sprintf("%d B", bytes);
  // The whole part of the base-1024 logarithm, counted exactly.
  int exp = 0;
  for (uint64_t rest = static_cast<uint64_t>(bytes); rest >= 1024 && exp < 6; rest /= 1024) ++exp;
  const double value = static_cast<double>(bytes) / std::pow(1024.0, exp);
  // One decimal below 10, none from there on. 1536 is 1.5 and prints "1.5 KiB"; 10239 is 9.999,
  // rounds to 10.0 and drops the decimal to give "10 KiB".
  if (value < 10) {
    const double rounded = std::floor(value * 10 + 0.5) / 10;
    if (rounded < 10) return lib::Sprintf("%.1f %s", rounded, kUnits[exp]);
    return lib::Sprintf("%.0f %s", rounded, kUnits[exp]);
  }
  return lib::Sprintf("%.0f %s", std::floor(value + 0.5), kUnits[exp]);
}

std::string escapeEntryName(std::string_view name) { return lib::http::PathEscapeWhole(name); }

// "/a/b" splits into "", "a" and "b", with the links "../../", "../" and "". The leading empty
// segment is the root and is shown as "/".
std::vector<Crumb> Listing::Breadcrumbs() const {
  std::vector<Crumb> crumbs;
  if (Path.empty()) return crumbs;
  std::string_view path = Path;
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::vector<std::string_view> segments = lib::Split(path, "/");
  const size_t n = segments.size();
  crumbs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Crumb c;
    if (i == 0 && segments[i].empty()) {
      c.Text = "/";
    } else if (lib::Result<std::string> text = lib::http::PathUnescape(segments[i])) {
      c.Text = std::move(*text);
    }
    // Also set for a segment that cannot be decoded: that crumb keeps an empty Text, and the
    // number of crumbs still matches the depth.
    c.Link = lib::Repeat("../", n - i - 1);
    crumbs.push_back(std::move(c));
  }
  return crumbs;
}

std::string Listing::HumanTotalFileSize() const { return humanSize(TotalFileSize); }
std::string Listing::HumanTotalFileSizeFollowingSymlinks() const { return humanSize(TotalFileSizeFollowingSymlinks); }

void Listing::applySortAndLimit(std::string_view sort, std::string_view order, std::string_view limit,
                                std::string_view offset) {
  Sort = sort;
  Order = order;
  if (sort == kSortName || sort == kSortNameDirFirst || sort == kSortSize) {
    for (FileInfo& f : Items) f.lower_name = lib::ToLowerASCII(f.Name);
  }
  using Less = bool (*)(const FileInfo&, const FileInfo&);
  // Stays null for an unknown key, which leaves the entries in the order they came.
  Less less = nullptr;
  if (sort == kSortName) less = byName;
  if (sort == kSortNameDirFirst) less = byNameDirFirst;
  if (sort == kSortSize) less = bySize;
  if (sort == kSortTime) less = byTime;
  if (less) {
    // Descending swaps the arguments; negating less would call equal entries smaller than each
    // other, which std::sort does not allow. Any order other than "desc" sorts ascending.
    if (order == kOrderDesc) {
      std::sort(Items.begin(), Items.end(), [less](const FileInfo& a, const FileInfo& b) { return less(b, a); });
    } else {
      std::sort(Items.begin(), Items.end(), less);
    }
  }

  // Offset records the number asked for, not the number dropped: 10 on six entries removes six and
  // reports 10.
  if (const int64_t n = positiveNumber(offset); n > 0) {
    const size_t drop = static_cast<uint64_t>(n) > Items.size() ? Items.size() : static_cast<size_t>(n);
    Items.erase(Items.begin(), Items.begin() + static_cast<ptrdiff_t>(drop));
    Offset = n;
  }
  // Measured against what the offset left. With six entries, offset 5 and limit 2, one entry
  // remains, so nothing is cut and Limit stays 0.
  if (const int64_t n = positiveNumber(limit); n > 0 && static_cast<uint64_t>(n) <= Items.size()) {
    Items.resize(static_cast<size_t>(n));
    Limit = n;
  }
}

// Writes the entries alone, without the listing's own fields. On failure out is left untouched.
lib::Error Listing::appendJSON(std::string& out) const {
  lib::Result<std::string> items = lib::json::Marshal(Items);
  if (!items) return items.error();
  out += *items;
  out += '\n';
  return {};
}

void Listing::appendText(std::string& out, std::string_view time_layout) const {
  if (time_layout.empty()) time_layout = kDefaultPlainTimeLayout;
  std::vector<std::vector<std::string>> rows;
  rows.reserve(Items.size() + 2);
  rows.push_back({"Name", "Size", "Modified"});
  rows.push_back({"----", "----", "--------"});
  for (const FileInfo& f : Items) rows.push_back({f.Name, f.HumanSize(), f.HumanModTime(time_layout)});
  appendTabAligned(out, rows);
}

void appendTabAligned(std::string& out, const std::vector<std::vector<std::string>>& rows) {
  constexpr size_t kTabWidth = 8;
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], lib::RuneCount(row[c]));
    }
  }
  // Rounds width plus one up to a tab stop: 22 gives 30 / 8 * 8 = 24. The extra one keeps the
  // width above every cell measured, so the subtraction below cannot wrap. A 5-character cell then
  // gets (24 - 5 + 7) / 8 = 3 tabs.
  for (size_t& w : widths) w = (w + 1 + kTabWidth - 1) / kTabWidth * kTabWidth;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 == row.size()) break;
      const size_t used = lib::RuneCount(row[c]);
      const size_t tabs = std::max<size_t>(1, (widths[c] - used + kTabWidth - 1) / kTabWidth);
      out.append(tabs, '\t');
    }
    out += '\n';
  }
}

}  // namespace ferni::fernihttp::browse
