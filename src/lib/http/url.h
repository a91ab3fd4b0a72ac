// URLs as the HTTP layer sees them: the parts a router, a proxy and a
// placeholder need (scheme, user information, host, decoded and raw path,
// raw query, fragment), with percent-coding that keeps "%2F" distinct from
// "/" (the decoded path loses the difference; the raw path keeps it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::http {

struct UserInfo {
  std::string username;
  std::string password;
  bool password_set = false;
  // "user" or "user:password", escaped.
  std::string String() const;
  bool operator==(const UserInfo&) const = default;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style URLs: everything after the scheme
  std::optional<UserInfo> user;
  std::string host;          // "host" or "host:port"; IPv6 literals in brackets
  std::string path;          // decoded
  std::string raw_path;      // the path as written, when decoding lost something; else ""
  bool omit_host = false;    // String() writes no "//" for an empty host
  bool force_query = false;  // the URL ended in "?" with nothing after it
  std::string raw_query;     // without "?"
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written, when decoding lost something; else ""

  bool IsAbs() const { return !scheme.empty(); }
  // The host without port and without IPv6 brackets.
  std::string_view Hostname() const;
  // The port digits of host, "" when none.
  std::string_view Port() const;
  // The path in escaped form: raw_path when it is a valid encoding of path,
  // else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // What goes in a request line: escaped path (or opaque), then "?" and the
  // raw query when there is one (or force_query).
  std::string RequestURI() const;
  // The same, appended to out.
  void AppendRequestURI(std::string& out) const;
  std::string String() const;
  // Sets path and raw_path from an escaped path text.
  Error SetPath(std::string_view escaped);

  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference (with fragment).
Result<URL> ParseURL(std::string_view raw);

// The URL text with the password of its user information replaced by
// "xxxxx", for logs; works on text that does not parse (placeholders).
std::string RedactURL(std::string_view raw);
// Parses a request target: origin form ("/p?q"), absolute form, or "*".
// No fragment: a "#" is part of the path or query.
Result<URL> ParseRequestURI(std::string_view raw);
// The same into an existing URL, reusing its storage: a plain origin-form
// target (nothing escaped, nothing to escape) takes no detour through
// decoding and re-encoding. u is unspecified after an error.
Error ParseRequestURIInto(std::string_view raw, URL& u);

// Escaping of a whole path ("/" kept, "?" escaped).
std::string PathEscapeWhole(std::string_view path);
// Escaping of one path segment ("/" escaped too).
std::string PathEscape(std::string_view segment);
Result<std::string> PathUnescape(std::string_view s);
// Query component escaping: space as "+", reserved characters escaped.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: names mapped to their values, in first-appearance order.
class Values {
 public:
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  // "a=1&b=2", sorted by key (values of one key in order).
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct ParsedQuery {
  Values values;
  Error error;  // the first malformed pair; the others are still parsed
};
// Splits a raw query at "&" (a ";" in a pair is an error), decoding names and values.
ParsedQuery ParseQuery(std::string_view raw);

}  // namespace ferni::lib::http
