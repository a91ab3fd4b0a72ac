/*
 * Decides whether a file name is covered by the configured hide entries. HideList::provision makes
 * fixed paths absolute once, forRequest completes the entries that hold placeholders, and
 * fileHidden tests a name against the resulting list. Names and path entries go through
 * absoluteInto with the same working directory, so the two can be compared as text.
 */
#include "modules/fernihttp/fileserver/hide.h"

#include <unistd.h>

#include <climits>

#include "lib/base/files.h"
#include "lib/fs/match.h"

namespace ferni::fernihttp::fileserver {

const std::string& processWorkingDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    // If getcwd fails the result stays empty, and absoluteInto then only cleans relative paths
    // without making them absolute.
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }();
  return dir;
}

void absoluteInto(std::string_view path, std::string_view dir, std::string& out) {
  if (path.starts_with('/') || dir.empty()) {
    lib::CleanPathInto(path, out);
    return;
  }
  std::string& joined = out;
  thread_local std::string raw;
  raw.assign(dir);
  raw.push_back('/');
  raw.append(path);
  lib::CleanPathInto(raw, joined);
}

void HideList::provision(const std::vector<std::string>& entries) {
  entries_.clear();
  has_placeholders_ = false;
  for (const std::string& e : entries) {
    if (e.find('{') != std::string::npos) {
      has_placeholders_ = true;
      // Kept as written, because only the replaced text shows whether this is a path or a bare
      // name.
      entries_.push_back(e);
    } else if (e.find('/') != std::string::npos) {
      std::string abs;
      absoluteInto(e, processWorkingDir(), abs);
      entries_.push_back(std::move(abs));
    } else {
      entries_.push_back(e);
    }
  }
}

const std::vector<std::string>& HideList::forRequest(const Replacer* repl, std::vector<std::string>& scratch) const {
  if (!has_placeholders_) return entries_;
  scratch.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string& e = entries_[i];
    if (e.find('{') == std::string::npos) {
      scratch[i] = e;
      continue;
    }
    // With http.vars.hidden set to "rel/sub", "{http.vars.hidden}/x" becomes "rel/sub/x" and is
    // then made absolute. Without a replacer the braces stay as literal text.
    std::string replaced = repl ? repl->ReplaceAll(e, "") : e;
    if (replaced.find('/') != std::string::npos) {
      absoluteInto(replaced, processWorkingDir(), scratch[i]);
    } else {
      scratch[i] = std::move(replaced);
    }
  }
  return scratch;
}

namespace {

// A malformed pattern hides nothing.
bool globMatches(std::string_view pattern, std::string_view name) {
  lib::Result<bool> m = lib::fs::Match(pattern, name);
  return m.ok() && *m;
}

}  // namespace

bool fileHidden(std::string_view filename, const std::vector<std::string>& list) {
  if (list.empty()) return false;
  thread_local std::string abs;
  absoluteInto(filename, processWorkingDir(), abs);
  const std::string_view path = abs;
  for (const std::string& entry : list) {
    if (entry.find('/') == std::string::npos) {
      // A bare name: any element of the path.
      std::string_view rest = path;
      while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view element = rest.substr(0, slash);
        if (!element.empty() && globMatches(entry, element)) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    } else if (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/') {
      // A directory above the file.
      return true;
    }
    // This also catches the exact path: "/site/private" hides itself here, since the directory
    // test above needs a longer path.
    if (globMatches(entry, path)) return true;
  }
  return false;
}

}  // namespace ferni::fernihttp::fileserver
