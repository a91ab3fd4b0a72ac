#include "lib/fs/glob_walk.h"

#include "lib/base/files.h"
#include "lib/fs/match.h"

namespace ferni::lib::fs::detail {

namespace {

// Each step of the walk strips one "/" off the pattern; a pattern needing
// more steps than this is refused.
constexpr size_t kMaxSteps = 10000;

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Appends to out the paths in dir whose names match pattern (one element).
Error globDir(const GlobTree& tree, const std::string& dir, std::string_view pattern,
              std::vector<std::string>& out) {
  for (const std::string& name : tree.names(dir)) {
    Result<bool> m = Match(pattern, name);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(PathJoin(dir, name));
  }
  return {};
}

}  // namespace

// The pattern is taken apart from the back: while the directory part still
// holds pattern characters, it becomes the pattern of the step before. The
// walk then runs forwards from the first directory without them, matching
// one element per step.
Result<std::vector<std::string>> globIn(const GlobTree& tree, std::string_view pattern) {
  std::vector<std::string_view> elements;  // last element first
  std::string_view current = pattern;
  std::string_view base_dir;
  for (;;) {
    if (elements.size() == kMaxSteps) return ErrBadPattern();
    if (Result<bool> check = Match(current, ""); !check.ok()) return check.error();
    if (!hasMeta(current)) {
      // Only the whole pattern can get here: directories with pattern
      // characters are the only ones taken apart.
      std::vector<std::string> matches;
      std::string path(current);
      if (tree.exists(path)) matches.push_back(std::move(path));
      return matches;
    }
    const size_t slash = current.rfind('/');
    const std::string_view dir_part = slash == std::string_view::npos ? std::string_view() : current.substr(0, slash + 1);
    elements.push_back(current.substr(dir_part.size()));
    std::string_view dir;
    if (dir_part.empty()) {
      dir = ".";
    } else if (dir_part == "/" && tree.hasRootSlash()) {
      dir = "/";
    } else {
      dir = dir_part.substr(0, dir_part.size() - 1);
    }
    if (!hasMeta(dir)) {
      base_dir = dir;
      break;
    }
    // A pattern that is its own directory part would never shrink.
    if (dir == current) return ErrBadPattern();
    current = dir;
  }

  std::vector<std::string> dirs{std::string(base_dir)};
  std::vector<std::string> matches;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    matches.clear();
    for (const std::string& d : dirs) {
      if (Error err = globDir(tree, d, *it, matches)) return err;
    }
    std::swap(dirs, matches);
  }
  return dirs;
}

}  // namespace ferni::lib::fs::detail
