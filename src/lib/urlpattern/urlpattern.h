// URL patterns: a pattern over the eight components of a URL (protocol,
// username, password, hostname, port, pathname, search, hash), each written
// in a small syntax of named groups (":id"), regexp groups ("(\d+)"),
// wildcards ("*"), modifiers ("?", "+", "*") and braces for grouping
// ("{/old}?"). A pattern is compiled once and then matched against URLs
// from many threads at once; a match gives the text each group captured.
//
//   Result<URLPattern> p = URLPattern::Compile("https://*.example.com/users/:id");
//   MatchResult m;
//   if (p->Exec("https://api.example.com/users/42", "", m))
//     m[Component::kPathname].Group("id");  // "42"
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::urlpattern {

enum class Component { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash };
inline constexpr size_t kComponents = 8;
// "protocol", "username", ..., "hash".
std::string_view ComponentName(Component c);

// Pattern texts and base URLs longer than this are refused.
inline constexpr size_t kMaxPatternLength = 8192;

struct Options {
  // Pathname, search and hash match without regard to letter case.
  bool ignore_case = false;
};

struct ComponentMatch {
  std::string input;  // the component's canonical text
  // Group name and captured text; nothing for an optional group that took no part.
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
  // The text of a group by name, "" when absent or unset.
  std::string_view Group(std::string_view name) const;
};

struct MatchResult {
  std::array<ComponentMatch, kComponents> components;
  ComponentMatch& operator[](Component c) { return components[size_t(c)]; }
  const ComponentMatch& operator[](Component c) const { return components[size_t(c)]; }
};

class URLPattern {
 public:
  // Compiles a pattern written as one URL-like text. A relative pattern
  // needs base_url; components the pattern leaves open come from the base
  // or match anything. Errors name the component and the fault.
  static Result<URLPattern> Compile(std::string_view pattern, std::string_view base_url = {}, Options options = {});

  // Matches url, resolved against base_url when that is not empty. False
  // when either is not a valid URL or a component does not match; out is
  // filled on a match (its storage is reused).
  bool Exec(std::string_view url, std::string_view base_url, MatchResult& out) const;
  bool Test(std::string_view url, std::string_view base_url = {}) const;

  // The pattern text of one component after compilation, as handed to the
  // regexp engine (for diagnostics).
  const std::string& RegexpOf(Component c) const;
  // Whether the protocol component matches one of the special schemes.
  bool MatchesSpecialScheme() const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> impl_;
};

}  // namespace ferni::lib::urlpattern
