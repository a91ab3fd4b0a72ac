#include "modules/fernihttp/paths.h"

#include "lib/base/files.h"

namespace ferni::fernihttp {
namespace {

// Marks an empty path element while cleaning: never part of UTF-8 text.
constexpr char kEmptyElement = '\xff';

// A relative path this system could open as written below a root: cleaned
// paths never climb out, so only what the file system cannot name is left.
bool isLocal(std::string_view rel) { return rel.find('\0') == std::string_view::npos; }

// A clean that keeps a trailing slash ("." for an empty path).
std::string cleanKeepingTrailingSlash(std::string_view path) {
  std::string cleaned = lib::CleanPath(path);
  if (cleaned != "/" && !path.empty() && path.back() == '/') cleaned.push_back('/');
  return cleaned;
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid there.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return n;
}

// Whether path's elements are all plain names: no empty element (a slash
// after a slash), no "." or "..", no NUL; a leading slash is allowed, and a
// trailing one when allow_trailing_slash. Cleaning such a path changes it
// only by dropping that trailing slash.
bool plainElements(std::string_view path, bool allow_trailing_slash) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t i = path[0] == '/' ? 1 : 0;
  if (i == path.size()) return true;  // "/"
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == path.size() - 1) return allow_trailing_slash;
    i = end + 1;
  }
  return true;
}

}  // namespace

bool IsPlainRoot(std::string_view root) { return root != "/" && plainElements(root, false); }

std::string SanitizedPathJoin(std::string_view root, std::string_view request_path, bool root_plain) {
  if (root.empty()) root = ".";
  // Most requests name a clean path below a clean root: the join is then
  // the two side by side, with no cleaning (and no copies) needed.
  if (request_path.starts_with('/') && (root_plain || IsPlainRoot(root)) && plainElements(request_path, true)) {
    std::string joined;
    joined.reserve(root.size() + request_path.size());
    joined.append(root);
    if (request_path.size() > 1) joined.append(request_path);
    return joined;
  }
  std::string rooted;
  rooted.reserve(request_path.size() + 1);
  rooted.push_back('/');
  rooted.append(request_path);
  const std::string cleaned = lib::CleanPath(rooted);
  const std::string_view rel = std::string_view(cleaned).substr(1);
  if (!rel.empty() && !isLocal(rel)) return std::string(root);
  std::string joined = lib::PathJoin(root, rel);
  if (request_path.size() > 1 && request_path.back() == '/') joined.push_back('/');
  return joined;
}

std::string CleanPath(std::string_view path, bool collapse_slashes) {
  if (collapse_slashes) return cleanKeepingTrailingSlash(path);
  // Each slash that follows a slash gets a marker element before it, so that
  // the clean keeps the empty element between them; the markers go after.
  std::string marked;
  marked.reserve(path.size() + path.size() / 4);
  for (size_t i = 0; i < path.size();) {
    const size_t n = utf8SequenceLength(path, i);
    if (n == 0) {
      marked += "\xef\xbf\xbd";  // U+FFFD
      ++i;
      continue;
    }
    if (path[i] == '/' && i > 0 && path[i - 1] == '/') marked.push_back(kEmptyElement);
    marked.append(path.substr(i, n));
    i += n;
  }
  std::string cleaned = cleanKeepingTrailingSlash(marked);
  std::erase(cleaned, kEmptyElement);
  return cleaned;
}

}  // namespace ferni::fernihttp
