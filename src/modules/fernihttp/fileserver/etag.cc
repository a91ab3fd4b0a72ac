/*
 * Produces entity tags in two independent ways: from a file's time and size, or from a tag file
 * beside it. Both return an empty string when there is no tag, which is not an error.
 */
#include "modules/fernihttp/fileserver/etag.h"

#include <algorithm>

#include "lib/base/format.h"

namespace ferni::fernihttp::fileserver {

namespace {

// Signed base 36, lower-case digits.
void appendBase36(std::string& out, int64_t v) {
  char buf[72];
  size_t i = sizeof buf;
  const bool negative = v < 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Runs at least once, so 0 gives "0". For 1000: 28 gives 's', then 27 gives 'r', making "rs".
  do {
    buf[--i] = "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36];
    u /= 36;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  out.append(buf + i, sizeof buf - i);
}

// Tag files are small; a larger one is not a tag.
constexpr size_t kMaxEtagFile = 64 * 1024;

}  // namespace

bool unsetModTime(const lib::Time& t) {
  const int64_t s = t.Unix();
  return s == 0 || s == 1;
}

std::string calculateEtag(const FileStat& info) {
  if (unsetModTime(info.mod_time)) return {};
  std::string tag;
  tag.reserve(32);
  tag.push_back('"');
  // Two seconds after the epoch and 1000 bytes give "x2qxvk-rs", quotes included.
  appendBase36(tag, info.mod_time.UnixNano());
  tag.push_back('-');
  appendBase36(tag, info.size);
  tag.push_back('"');
  return tag;
}

lib::Result<std::string> getEtagFromFile(const lib::fs::FS& fsys, std::string_view filename,
                                         const std::vector<std::string>& suffixes) {
  for (const std::string& suffix : suffixes) {
    std::string name(filename);
    name += suffix;
    lib::Result<std::string> content = lib::fs::ReadFile(fsys, name, kMaxEtagFile);
    if (!content) {
      // Only a missing file moves on to the next suffix; an existing empty one ends the search.
      if (lib::Is(content.error(), lib::ErrNotExist())) continue;
      return lib::Errorf("cannot read etag from file %s: %v", name, content.error());
    }
    std::string tag = std::move(*content);
    std::erase(tag, '\n');
    return tag;
  }
  return std::string();
}

}  // namespace ferni::fernihttp::fileserver
