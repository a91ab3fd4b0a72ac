// The request matcher interfaces of the HTTP app and the JSON form of
// matcher sets. Matcher modules live in the namespace "http.matchers".
#pragma once

#include <memory>
#include <vector>

#include "lib/base/error.h"
#include "lib/net/ip_prefix.h"
#include "lib/json/raw_json.h"

namespace ferni::lib::http {
class Request;
}  // namespace ferni::lib::http

namespace ferni::fernihttp {

// A request predicate that cannot fail.
class RequestMatcher {
 public:
  virtual ~RequestMatcher() = default;
  virtual bool Match(lib::http::Request& r) = 0;
};

// A request predicate that can fail; an error counts as no match.
class RequestMatcherWithError {
 public:
  virtual ~RequestMatcherWithError() = default;
  virtual lib::Result<bool> MatchWithError(lib::http::Request& r) = 0;
};

// Offered by a matcher that may read the request body (through the body
// placeholders): its route reads the body ahead before matching, since a
// match cannot wait for the network.
class RequestBodyUser {
 public:
  virtual ~RequestBodyUser() = default;
  virtual bool UsesRequestBody() const = 0;
};

// Where trusted proxy ranges come from (modules "http.ip_sources.*"). May be
// asked once or twice per request, from many requests at once.
// A list of ranges, shared so that a source that refreshes its list hands
// out the current one without copying it per request.
using IPRanges = std::shared_ptr<const std::vector<lib::net::IPPrefix>>;

class IPRangeSource {
 public:
  virtual ~IPRangeSource() = default;
  virtual IPRanges GetIPRanges(lib::http::Request& r) = 0;
};

// One matcher set as JSON: matcher module name to that matcher's JSON. The
// set matches when all its matchers match.
using RawMatcherSet = lib::json::RawJSONMap;
// Matcher sets as JSON; they match when any set matches, and an empty list
// matches every request.
using RawMatcherSets = std::vector<RawMatcherSet>;

}  // namespace ferni::fernihttp
