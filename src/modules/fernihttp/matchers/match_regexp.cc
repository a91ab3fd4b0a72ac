/*
 * Runs a compiled expression over a text and turns its captures into request placeholders. The
 * configuration reader fills name and pattern, Provision compiles the pattern into compiled_, and
 * Match then only reads that state, writing its results to the caller's replacer. Until Provision
 * has succeeded there is no usable expression, and Match reports no match.
 */
#include "modules/fernihttp/matchers/match_regexp.h"

#include <algorithm>
#include <vector>

#include "lib/base/format.h"

namespace ferni::fernihttp::matchers {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

lib::Error MatchRegexp::Provision() {
  // A failed compile leaves compiled_ untouched; the error carries the pattern so the faulty entry
  // can be found.
  lib::Result<lib::regex::Regex> re = lib::regex::Regex::Compile(pattern);
  if (!re.ok()) return lib::Errorf("compiling matcher regexp %s: %v", pattern, re.error());
  compiled_ = std::move(*re);
  return {};
}

lib::Error MatchRegexp::Validate() const {
  if (!name.empty() && std::none_of(name.begin(), name.end(), isWordChar))
    return lib::Errorf("invalid regexp name (must contain only word characters): %s", name);
  return {};
}

bool MatchRegexp::Match(std::string_view input, Replacer& repl) const {
  // Most inputs do not match: find that out without asking for the groups,
  // which costs an allocation.
  if (!compiled_.valid() || !compiled_.MatchString(input)) return false;
  // The result is a flat list of start and end offsets, two per group, with group 0 being the
  // whole match. For "a(b)?(c)" on "xac" it is 1,3,-1,-1,2,3: group 0 is "ac", group 1 took no
  // part and group 2 is "c".
  const std::vector<ptrdiff_t> m = compiled_.FindStringSubmatchIndex(input);
  if (m.empty()) return false;
  auto group = [&](size_t i) -> std::string {
    // A group that took no part has offset -1 and is published as an empty text, so a value left
    // by an earlier match does not survive.
    if (m[2 * i] < 0) return {};
    return std::string(input.substr(size_t(m[2 * i]), size_t(m[2 * i + 1] - m[2 * i])));
  };
  std::string key;
  auto publish = [&](std::string_view suffix, const std::string& value) {
    key.assign("http.regexp.").append(suffix);
    repl.Set(key, PlaceholderValue(value));
    if (!name.empty()) {
      key.assign("http.regexp.").append(name).append(".").append(suffix);
      repl.Set(key, PlaceholderValue(value));
    }
  };
  const size_t groups = m.size() / 2;
  for (size_t i = 0; i < groups; ++i) publish(std::to_string(i), group(i));
  const std::vector<std::string>& names = compiled_.SubexpNames();
  // Entry 0 stands for the whole expression, so named groups start at 1. They are published in
  // addition to their numbers.
  for (size_t i = 1; i < names.size() && i < groups; ++i)
    if (!names[i].empty()) publish(names[i], group(i));
  return true;
}

lib::Error MatchRegexp::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    // A pattern already read means a second line in the same set; the check comes before the
    // arguments so the first pattern is not overwritten.
    if (!pattern.empty()) return d.Err("regular expression can only be used once per named matcher");
    std::vector<std::string> args = d.RemainingArgs();
    switch (args.size()) {
      case 1:
        pattern = std::move(args[0]);
        break;
      case 2:
        name = std::move(args[0]);
        pattern = std::move(args[1]);
        break;
      default:
        return d.ArgErr();
    }
    // Applies to the one-argument form; a name given on the line wins.
    if (name.empty()) name = d.GetContextString("matcher_name");
    if (d.NextBlock(0)) return d.Err("malformed path_regexp matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
