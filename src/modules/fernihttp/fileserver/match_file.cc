/*
 * Matches a request against a list of path patterns by looking for them on a file system.
 * Provision fills in defaults and compiles the templates, and must run before matching. For each
 * request, the root and file system name are expanded first, then each pattern is turned into a
 * candidate path, split into file and remainder, and checked according to the policy. The winner
 * is stored in a provider on the request's replacer, where placeholders and LastFileMatch read it
 * until a later match replaces it.
 */
#include "modules/fernihttp/fileserver/match_file.h"

#include <algorithm>

#include "ferni/context.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/http/request.h"
#include "modules/fernihttp/fileserver/open_file.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/paths.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::fileserver {

namespace {

namespace log = lib::log;

// Serves requests that carry no replacer, so that matching needs no null checks. The static local
// is built once, on first use, and is then shared by all callers through a const reference.
const Replacer& noValues() {
  static const Replacer r{kEmptyReplacer};
  return r;
}

// The byte length of the rune at the front of s (1 for an invalid byte).
size_t runeLen(std::string_view s) {
  // Reading the front byte requires a non-empty view; the callers keep to this by checking their
  // index against the size first.
  if (static_cast<unsigned char>(s.front()) < 0x80) return 1;
  const size_t n = lib::DecodeRune(s).size;
  // A length of zero would stall the loops in indexFold, so an undecodable byte still counts as
  // one step.
  return n == 0 ? 1 : n;
}

// A winning candidate together with what was found at its path; dir decides whether the "type"
// placeholder reads "directory" or "file".
struct Chosen {
  MatchCandidate c;
  bool dir = false;
};

constexpr std::string_view kPlaceholderPrefix = "http.matchers.file.";

// Where the last match of the request is, answered as
// "http.matchers.file.*" when asked: a match costs no copies of its paths.
class matchPlaceholders final : public ReplacerProvider {
 public:
  // Each replacer gets at most one of these providers, added at the first match. Later matches on
  // the same replacer overwrite the stored value, so the placeholders describe the latest match
  // only.
  static void Publish(Replacer& repl, Chosen&& ch) {
    ReplacerProvider* p = repl.FindProvider(&key);
    if (p == nullptr) p = &repl.AddProvider(&key, std::make_unique<matchPlaceholders>());
    // The cast relies on the key being private to this class: whatever is found under its address
    // was added by the line above.
    static_cast<matchPlaceholders*>(p)->chosen_ = std::move(ch);
  }
  // Gives null when there is no provider or nothing was stored. The pointer refers into the
  // provider, so a later Publish on the same replacer changes what it points at.
  static const MatchCandidate* Last(const Replacer& repl) {
    const ReplacerProvider* p = repl.FindProvider(&key);
    const auto* m = static_cast<const matchPlaceholders*>(p);
    return m != nullptr && m->chosen_ ? &m->chosen_->c : nullptr;
  }

  // Before the first match even the names under the prefix are reported as unknown, not as empty
  // strings.
  std::optional<PlaceholderValue> Lookup(std::string_view name) const override {
    if (!chosen_ || !name.starts_with(kPlaceholderPrefix)) return std::nullopt;
    name.remove_prefix(kPlaceholderPrefix.size());
    if (name == "relative") return PlaceholderValue(chosen_->c.relative);
    if (name == "absolute") return PlaceholderValue(chosen_->c.fullpath);
    if (name == "remainder") return PlaceholderValue(chosen_->c.splitRemainder);
    if (name == "type") return PlaceholderValue(chosen_->dir ? "directory" : "file");
    return std::nullopt;
  }

 private:
  // Only the address matters, as the provider's identity in the replacer; the value is not read.
  static constexpr char key = 0;
  std::optional<Chosen> chosen_;
};

// Without a replacer there is nowhere to keep the result, so it is dropped, yet the matcher still
// reports the match.
void publish(lib::http::Request& r, Chosen&& ch) {
  if (Replacer* repl = GetReplacer(r)) matchPlaceholders::Publish(*repl, std::move(ch));
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A path ending in a separator exists only as a directory, any other only
// as something else.
bool strictFileExists(const lib::fs::FS& fsys, const std::string& path, bool& dir) {
  // When the stat fails, dir keeps the value the caller gave it.
  FileStat st;
  if (!tryStatFile(fsys, path, st)) return false;
  dir = st.dir;
  // With a directory at "/srv/docs", the path "/srv/docs/" matches and "/srv/docs" does not; for a
  // plain file it is the other way round.
  return path.ends_with('/') ? st.dir : !st.dir;
}

}  // namespace

FERNI_REGISTER_MODULE(MatchFile);

// Null until a file matcher has matched on this replacer.
const MatchCandidate* LastFileMatch(const Replacer& repl) { return matchPlaceholders::Last(repl); }

// The empty policy is not accepted here; Validate lets it through on its own. A new policy needs
// an entry here and a branch in MatchWithError, which otherwise treats it as no match.
bool validTryPolicy(std::string_view p) {
  return p == kTryPolicyFirstExist || p == kTryPolicyFirstExistFallback || p == kTryPolicyLargestSize ||
         p == kTryPolicySmallestSize || p == kTryPolicyMostRecentlyMod;
}

// Finds the first occurrence of needle regardless of case and returns its start and end as byte
// offsets into s. The end is returned because it can't be derived from the needle's length: the
// three-byte Kelvin sign folds to "k", so a match may be longer than the needle. An empty needle
// matches at the very start.
std::optional<std::pair<size_t, size_t>> indexFold(std::string_view s, std::string_view needle) {
  if (needle.empty()) return std::make_pair(size_t{0}, size_t{0});
  // Both texts must be ASCII for the shortcut, since a rune outside ASCII can fold to an ASCII
  // letter.
  if (isASCII(s) && isASCII(needle)) {
    // Between ASCII texts simple case folding is ASCII case: no runes to decode.
    for (size_t start = 0; start + needle.size() <= s.size(); ++start) {
      size_t j = 0;
      while (j < needle.size() && lib::ToLowerASCII(s[start + j]) == lib::ToLowerASCII(needle[j])) ++j;
      // Searching "/app/INDEX.PHP/x" for ".php" gives 10 and 14, where 14 is the offset just past
      // the match.
      if (j == needle.size()) return std::make_pair(start, start + j);
    }
    return std::nullopt;
  }
  // Stepping by whole runes keeps a match from starting in the middle of a multi-byte character.
  for (size_t start = 0; start < s.size(); start += runeLen(s.substr(start))) {
    size_t i = start, j = 0;
    while (j < needle.size() && i < s.size()) {
      // Each side advances by its own rune length, because two runes that fold together may take
      // different numbers of bytes.
      const size_t a = runeLen(s.substr(i)), b = runeLen(needle.substr(j));
      if (!lib::EqualFold(s.substr(i, a), needle.substr(j, b))) break;
      i += a;
      j += b;
    }
    // The needle must be used up; if s ends first, the attempt at this start fails.
    if (j == needle.size()) return std::make_pair(start, i);
  }
  return std::nullopt;
}

// Cuts the path just after a split value, trying the values in configured order, so an earlier
// value wins even if a later one occurs further left. With ".php", "/app.php/info" becomes
// "/app.php" and "/info". Both results are views into path and must not outlive it.
std::pair<std::string_view, std::string_view> firstSplit(const std::vector<std::string>& split,
                                                         std::string_view path) {
  for (const std::string& value : split) {
    const auto found = indexFold(path, value);
    if (!found) continue;
    const size_t end = found->second;
    // The value has to end a path element: ".php" splits "/a.php/b" but not "/a.phpx".
    if (end != path.size() && path[end] != '/') continue;
    return {path.substr(0, end), path.substr(end)};
  }
  // With no split the whole path is the file and the remainder is empty.
  return {path, {}};
}

// Reads a pattern such as "=404" as an error code. Zero means it is not one, and the pattern is
// then treated as a path; "=99", "=1000" and "=4x4" all give zero.
int parseErrorCode(std::string_view pattern) {
  if (pattern.size() < 2 || pattern[0] != '=') return 0;
  const std::string_view digits = pattern.substr(1);
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Stopping as soon as the value passes three digits also keeps a long run of digits from
    // overflowing n.
    if (n > 999) return 0;
  }
  return n >= 100 ? n : 0;
}

ModuleInfo MatchFile::FerniModule() const { return MakeModuleInfo<MatchFile>("http.matchers.file"); }

// Defaults are written into the configured fields themselves before the templates are compiled
// from them, so that order must stay.
lib::Error MatchFile::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  file_systems_ = ctx.FileSystems();
  default_fs_ = std::make_shared<DefaultFileSystemOnce>();
  if (root.empty()) root = "{http.vars.root}";
  if (fs.empty()) fs = "{http.vars.fs}";
  // Only an unset list gets the default. A list that is set but empty stays empty and matches
  // nothing.
  if (!try_files) try_files = std::vector<std::string>{"{http.request.uri.path}"};
  root_template_ = matchTemplate(root);
  fs_template_ = matchTemplate(fs);
  // Clearing first keeps a repeated call from adding the patterns twice.
  patterns_.clear();
  for (const std::string& pattern : *try_files) patterns_.emplace_back(pattern);
  return {};
}

lib::Error MatchFile::Validate() {
  // An empty policy is valid and behaves as first-exist in MatchWithError.
  if (!try_policy.empty() && !validTryPolicy(try_policy)) return lib::Errorf("unknown try policy %s", try_policy);
  return {};
}

// Builds the path to check for one pattern: expand, clean, split, then join to the root. In the
// normal mode it returns nothing when the expanded path ends in a slash that the pattern did not
// ask for. In fallback mode it always returns a candidate, which MatchWithError depends on.
std::optional<MatchCandidate> MatchFile::candidate(lookupMemo& memo, std::string_view root_path,
                                                   const matchTemplate& compiled, bool fallback) const {
  const std::string_view pattern = compiled.text();
  // These buffers own the bytes that the views text, file and remainder may point into, so they
  // have to live until the candidate has copied what it needs.
  std::string replaced, cleaned;
  std::string_view text;
  if (std::count(pattern.begin(), pattern.end(), '{') <= Replacer::kMaxUnclosed) {
    // Too few braces for the replacement to fail: no error to report.
    text = compiled.expand(memo, "", replaced);
  } else {
    // The callback leaves every value as it is and reports no error, so a failure here comes from
    // the replacement itself.
    static const ReplacementFunc keep = [](std::string_view, PlaceholderValue&) { return lib::Error(); };
    lib::Result<std::string> r = memo.replacer().ReplaceFunc(pattern, keep);
    if (r) {
      replaced = std::move(*r);
      text = replaced;
    } else {
      // The fallback pass repeats a pattern that has already been through the normal pass, so
      // logging here again would report the same failure twice. Either way the raw pattern text is
      // used instead.
      if (!fallback) logger_.Error("evaluating placeholders", log::Err(r.error()));
      text = pattern;
    }
  }
  // Cleaning follows expansion so that it also covers what placeholder values bring in, and so
  // that the split works on the cleaned path.
  lib::CleanPathInto(text, cleaned);
  const bool pattern_slash = pattern.ends_with('/');
  // Cleaning may drop the final slash, but the check below and strictFileExists use it to tell
  // directories from files, so it is put back. The fallback mode takes the slash from the pattern
  // alone.
  if (!fallback && text.ends_with('/') && !cleaned.ends_with('/')) cleaned.push_back('/');
  auto [file, remainder] = firstSplit(split_path, cleaned);
  std::string slashed;
  if (fallback) {
    // The new string is kept in slashed because file is only a view and would otherwise refer to a
    // temporary.
    if (pattern_slash && !file.ends_with('/')) file = slashed = std::string(file) + '/';
  } else if (file.ends_with('/') && file != "/" && !pattern_slash) {
    // With the pattern "{http.request.uri.path}" and the request path "/docs/", the slash came
    // from the request, so the pattern does not apply; "{http.request.uri.path}/" would ask for a
    // directory. The bare "/" is exempt.
    return std::nullopt;
  }
  MatchCandidate c;
  c.fullpath = SanitizedPathJoin(root_path, file);
  // The root comes off only as whole elements: with the root ".", the file
  // ".env" stays ".env".
  const std::string_view full = c.fullpath;
  // For the root "/srv", "/srv/a.txt" gives "/a.txt", while "/srvx/a.txt" merely shares the
  // leading characters and is kept whole. A root that itself ends in a slash takes that slash with
  // it, so "/" and "/a.txt" give "a.txt".
  if (full.starts_with(root_path) &&
      (root_path.ends_with('/') || full.size() == root_path.size() || full[root_path.size()] == '/')) {
    c.relative = std::string(full.substr(root_path.size()));
  } else {
    c.relative = c.fullpath;
  }
  c.splitRemainder = std::string(remainder);
  return c;
}

// Returns null when no file system map was provided or the name is not registered. For a named
// file system the raw pointer is kept alive by hold, which the caller must keep for as long as it
// uses the result.
const lib::fs::FS* MatchFile::fileSystem(std::string_view name, std::shared_ptr<const lib::fs::FS>& hold) const {
  if (!file_systems_) return nullptr;
  if (name.empty() || name == FileSystemMap::kDefaultKey) {
    return default_fs_->Get(*file_systems_).get();
  }
  hold = file_systems_->Get(name);
  return hold.get();
}

// There are three outcomes: true with the match published, false when nothing fits, and an error
// when an error code pattern is reached.
lib::Result<bool> MatchFile::MatchWithError(lib::http::Request& r) {
  Replacer* request_repl = GetReplacer(r);
  const Replacer& repl = request_repl ? *request_repl : noValues();
  lookupMemo memo(repl, StateOf(r));
  // root_path and fs_name may be views into these strings, so they are declared here to last for
  // the whole match.
  std::string root_text, root_clean, fs_text;
  const std::string_view root_path = lib::CleanedPath(root_template_.expand(memo, ".", root_text), root_clean);
  const std::string_view fs_name = fs_template_.expand(memo, "", fs_text);
  std::shared_ptr<const lib::fs::FS> held;
  const lib::fs::FS* fsys = fileSystem(fs_name, held);
  if (!fsys) {
    // An unknown file system is logged and counts as no match, not as an error for the request.
    logger_.Error("use of unregistered filesystem", log::String("fs", fs_name));
    return false;
  }
  if (try_policy.empty() || try_policy == kTryPolicyFirstExist || try_policy == kTryPolicyFirstExistFallback) {
    const bool with_fallback = try_policy == kTryPolicyFirstExistFallback;
    for (size_t i = 0; i < patterns_.size(); ++i) {
      const matchTemplate& pattern = patterns_[i];
      // Patterns are taken in order, so in "a.html", "=404" the code applies only once "a.html"
      // has failed, and any patterns after it are not reached. This comes before the fallback
      // test, so a code in last place still yields the error. The message is the pattern without
      // its equals sign.
      if (const int code = parseErrorCode(pattern.text())) return Error(code, lib::Error(pattern.text().substr(1)));
      const bool is_fallback = with_fallback && i + 1 == patterns_.size();
      std::optional<MatchCandidate> c = candidate(memo, root_path, pattern, false);
      if (is_fallback) {
        // The second try can't come back empty, which is what makes the dereference below valid.
        if (!c) c = candidate(memo, root_path, pattern, true);
        // The fallback is accepted without looking at the disk, so its type is reported as a file.
        publish(r, Chosen{std::move(*c), false});
        return true;
      }
      bool dir = false;
      if (c && strictFileExists(*fsys, c->fullpath, dir)) {
        publish(r, Chosen{std::move(*c), dir});
        return true;
      }
    }
    return false;
  }

  // The remaining policies compare all candidates instead of stopping at the first. Error code
  // patterns have no special meaning on this path.
  const bool largest = try_policy == kTryPolicyLargestSize;
  const bool smallest = try_policy == kTryPolicySmallestSize;
  const bool newest = try_policy == kTryPolicyMostRecentlyMod;
  if (!largest && !smallest && !newest) return false;
  std::optional<Chosen> best;
  FileStat best_info;
  for (const matchTemplate& pattern : patterns_) {
    std::optional<MatchCandidate> c = candidate(memo, root_path, pattern, false);
    if (!c) continue;
    FileStat st;
    // A plain stat is enough here: unlike strictFileExists, it lets a directory compete without a
    // trailing slash. Missing candidates are passed over.
    if (!tryStatFile(*fsys, c->fullpath, st)) continue;
    // The comparisons are strict, so ties go to the earlier pattern: with largest-size and sizes
    // 10, 30 and 30, the second one wins.
    const bool better = !best || (largest && st.size > best_info.size) || (smallest && st.size < best_info.size) ||
                        (newest && st.mod_time.UnixNano() > best_info.mod_time.UnixNano());
    if (better) {
      best = Chosen{std::move(*c), st.dir};
      // Must change together with best, or later candidates would be compared with the wrong file.
      best_info = st;
    }
  }
  if (!best) return false;
  publish(r, std::move(*best));
  return true;
}

// The plain yes-or-no form of MatchWithError: an error counts as no match and is kept in the
// "matchers.error" variable.
bool MatchFile::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  if (!m) {
    SetVar(r, "matchers.error", PlaceholderValue(m.error()));
    return false;
  }
  return *m;
}

// Reads patterns given on the matcher's own line as well as options in its block. Patterns add up
// over repeated uses, while root, try_policy and split_path keep the last value given.
lib::Error MatchFile::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (!args.empty()) {
      // The list is created only when there is something to put in it, so that Provision can still
      // tell unset from set.
      if (!try_files) try_files.emplace();
      try_files->insert(try_files->end(), args.begin(), args.end());
    }
    for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
      const std::string word = d.Val();
      if (word == "root") {
        if (!d.NextArg()) return d.ArgErr();
        root = d.Val();
      } else if (word == "try_files") {
        std::vector<std::string> more = d.RemainingArgs();
        if (!more.empty()) {
          if (!try_files) try_files.emplace();
          try_files->insert(try_files->end(), more.begin(), more.end());
        }
        // A bare try_files is an error only if no patterns have been collected so far.
        if (!try_files || try_files->empty()) return d.ArgErr();
      } else if (word == "try_policy") {
        if (!d.NextArg()) return d.ArgErr();
        // The name is stored unchecked; Validate rejects unknown ones later.
        try_policy = d.Val();
      } else if (word == "split_path") {
        std::vector<std::string> values = d.RemainingArgs();
        if (values.empty()) return d.ArgErr();
        split_path = std::move(values);
      } else {
        return d.Errf("unrecognized subdirective: %s", word);
      }
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::fileserver
