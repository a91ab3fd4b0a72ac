// The request matcher "http.matchers.file": matches when one of a list of
// candidate files, built from the request's placeholders, exists under the
// site root (or, under the size and time policies, any of them does), and
// publishes where it is as "http.matchers.file.*" placeholders. try_files
// pairs it with a rewrite to the file found.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferni/filesystems.h"
#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/fileserver/match_template.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::fileserver {

inline constexpr std::string_view kTryPolicyFirstExist = "first_exist";
inline constexpr std::string_view kTryPolicyFirstExistFallback = "first_exist_fallback";
inline constexpr std::string_view kTryPolicyLargestSize = "largest_size";
inline constexpr std::string_view kTryPolicySmallestSize = "smallest_size";
inline constexpr std::string_view kTryPolicyMostRecentlyMod = "most_recently_modified";

// The shape of file()'s map argument: a map literal of string-literal keys
// where "try_files" and "split_path" hold lists of string expressions and
// "try_policy" and "root" string expressions; no other key.
bool isCELTryFilesLiteral(const lib::cel::Expr& e);

// Whether a policy name is one of the five.
bool validTryPolicy(std::string_view policy);

// One candidate file.
struct MatchCandidate {
  std::string fullpath;        // in the file system, under the root
  std::string relative;        // fullpath without the root in front
  std::string splitRemainder;  // what followed the split point
};

class MatchFile final : public Module,
                        public Provisioner,
                        public Validator,
                        public RequestMatcher,
                        public RequestMatcherWithError,
                        public matchers::CELLibraryProducer,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string fs;                                      // "fs"; default "{http.vars.fs}"
  std::string root;                                    // "root"; default "{http.vars.root}"
  std::optional<std::vector<std::string>> try_files;  // "try_files"; absent: "{http.request.uri.path}"
  std::string try_policy;                              // "try_policy"; empty: first_exist
  std::vector<std::string> split_path;                 // "split_path"

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  // Fails only for a status entry ("=404"): a handler error with that status.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  // The same; an error goes to the request variable "matchers.error".
  bool Match(lib::http::Request& r) override;
  //   file [<files...>] { root <path>; try_files <files...>; try_policy <policy>; split_path <delims...> }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
  // file(), file('a', {path}), file({'try_files': [...], 'root': ..., ...})
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;

  // The candidate of one pattern under root, or none (a trailing slash that
  // only a placeholder brought in). fallback builds one in every case.
  std::optional<MatchCandidate> candidate(lookupMemo& memo, std::string_view root_path, const matchTemplate& pattern,
                                          bool fallback) const;

 private:
  // root, fs and try_files, compiled at provisioning.
  matchTemplate root_template_, fs_template_;
  std::vector<matchTemplate> patterns_;
  std::shared_ptr<FileSystemMap> file_systems_;
  // Most matches use the default file system.
  std::shared_ptr<DefaultFileSystemOnce> default_fs_;
  // The file system named, or null; the default one is held by this matcher,
  // so using it costs no shared count.
  const lib::fs::FS* fileSystem(std::string_view name, std::shared_ptr<const lib::fs::FS>& hold) const;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(MatchFile, (fs, "fs", omitempty), (root, "root", omitempty), (try_files, "try_files", omitempty),
                  (try_policy, "try_policy", omitempty), (split_path, "split_path", omitempty));

// The file the request's last match chose, as its "http.matchers.file.*"
// placeholders give it; null before any match.
const MatchCandidate* LastFileMatch(const Replacer& repl);

// The first value of split that occurs in path (ignoring case) followed by
// "/" or the end: path split right after it. No split: path and "".
std::pair<std::string_view, std::string_view> firstSplit(const std::vector<std::string>& split,
                                                         std::string_view path);
// The byte range [start, end) of the first occurrence of needle in s under
// simple Unicode case folding, or nullopt.
std::optional<std::pair<size_t, size_t>> indexFold(std::string_view s, std::string_view needle);
// "=" and a status from 100 to 999: that status, else 0.
int parseErrorCode(std::string_view pattern);

}  // namespace ferni::fernihttp::fileserver
