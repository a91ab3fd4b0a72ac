// The files a file server never serves. Entries are paths (a file, or a
// directory and all beneath it), glob patterns over whole paths, or bare
// names matched against every element of a path. Paths are made absolute
// once, when the list is provisioned, against the working directory of that
// moment; only entries holding placeholders are finished per request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferni/replacer.h"
#include "lib/base/error.h"

namespace ferni::fernihttp::fileserver {

// The working directory, read once per process: requests never ask the
// system for it (a site's relative root is resolved against it).
const std::string& processWorkingDir();

// path made absolute against dir and cleaned, into out.
void absoluteInto(std::string_view path, std::string_view dir, std::string& out);

class HideList {
 public:
  // Takes the configured entries: those without placeholders that hold a
  // separator become absolute now.
  void provision(const std::vector<std::string>& entries);
  bool empty() const { return entries_.empty(); }
  // The list in force for one request (transformHidePaths): the
  // provisioned entries, with placeholders replaced (missing ones by
  // nothing) and separator-holding results made absolute. Without
  // placeholders the provisioned list itself, unchanged.
  const std::vector<std::string>& forRequest(const Replacer* repl, std::vector<std::string>& scratch) const;
  const std::vector<std::string>& entries() const { return entries_; }
  // Whether forRequest needs the request's replacer.
  bool hasPlaceholders() const { return has_placeholders_; }

 private:
  std::vector<std::string> entries_;
  bool has_placeholders_ = false;
};

// Whether filename is hidden by list (fileHidden). A relative filename is
// taken against the process's working directory.
bool fileHidden(std::string_view filename, const std::vector<std::string>& list);

}  // namespace ferni::fernihttp::fileserver
