// Drops request header fields whose names hold "_" or "." unless the server
// expects them, so that a look-alike of a trusted header ("X_Forwarded_For"
// for "X-Forwarded-For") cannot slip past a proxy that normalises names. For
// each expected name the hyphenated look-alike is dropped instead, and an
// expected name that arrives more than once is dropped as a likely spoof.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/log/logger.h"

namespace ferni::fernihttp {

// One list of expected names ("expected_underscore_headers" with '_',
// "expected_dot_headers" with '.'), compiled. Entries are exact names or
// prefixes ending in one "*"; each must hold the list's character.
class HeaderAllowlist {
 public:
  // Compiles the entries for names holding c ('_' or '.'); the first bad
  // entry fails. An empty list compiles to nothing.
  lib::Error Provision(const std::vector<std::string>& expected, char c);

  bool empty() const { return exact_allow_.empty() && prefixes_.empty(); }
  // Whether a name holding the character is expected: listed exactly, or
  // under one of the prefixes.
  bool Allows(std::string_view name) const;
  bool AllowsExactly(std::string_view name) const;
  // Whether a name is the hyphenated form of an expected one.
  bool IsHyphenatedVariant(std::string_view name) const;

  // Filters with this list alone, leaving names with only the other
  // character to the other list's pass. Names holding both characters are
  // the underscore list's pass to decide: they pass only when it names them
  // exactly. HeaderAliasFilter applies both lists at once (and logs what it
  // drops).
  void Filter(lib::http::Header& h) const;

 private:
  struct PrefixRule {
    std::string allow;  // canonical prefix
    std::string drop;   // its hyphenated form
  };

  char c_ = 0;
  // Sorted canonical names, for lookups without allocating.
  std::vector<std::string> exact_allow_;
  std::vector<std::string> exact_drop_;
  std::vector<PrefixRule> prefixes_;
};

// Both lists of a server, applied to each request in one pass.
class HeaderAliasFilter {
 public:
  // "expected_underscore_headers" first, then "expected_dot_headers".
  lib::Error Provision(const std::vector<std::string>& expected_underscore,
                       const std::vector<std::string>& expected_dot);
  // Removes what the lists do not let through; each removal is logged to
  // logger ("header", and "count" for repeated expected names).
  void Filter(lib::http::Header& h, const lib::log::Logger& logger) const;

  const HeaderAllowlist& underscore() const { return underscore_; }
  const HeaderAllowlist& dot() const { return dot_; }

 private:
  HeaderAllowlist underscore_;
  HeaderAllowlist dot_;
};

}  // namespace ferni::fernihttp
