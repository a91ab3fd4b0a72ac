// The request matcher "http.matchers.host": the request's host name against a
// list of names, which may hold placeholders and "*" labels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// Matches when the request's host (port and IPv6 brackets removed) equals one
// of the names ignoring letter case, or fits a name with "*" labels, each "*"
// standing for one whole label. Its JSON form is the list itself.
class MatchHost final : public Module,
                        public Provisioner,
                        public RequestMatcher,
                        public RequestMatcherWithError,
                        public CELLibraryProducer,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::vector<std::string> hosts;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return hosts.empty(); }

  ModuleInfo FerniModule() const override;
  // Converts the names to their ASCII form, lower-cases those without
  // placeholders or wildcards, rejects repeated names, and sorts a list of
  // more than kLargeList names for binary search.
  lib::Error Provision(Context& ctx) override;
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: host(names...): a host matcher over the names.
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   host <names...>
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // Longer lists are searched by bisection.
  static constexpr size_t kLargeList = 100;

 private:
  enum Kind : uint8_t { kExact, kWildcard, kPlaceholder };
  static Kind kindOf(std::string_view host);
  bool matchEntry(std::string_view entry, Kind kind, std::string_view req_host, const lib::http::Request& r) const;

  // Filled by Provision, one per entry of hosts.
  std::vector<Kind> kinds_;
  bool large_ = false;
  // In a large list, the entries before this index are the inexact ones.
  size_t inexact_end_ = 0;
};

}  // namespace ferni::fernihttp::matchers
