// The request matcher "http.matchers.remote_ip": the connection's peer
// address against ranges.
#pragma once

#include <string>
#include <vector>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"
#include "modules/fernihttp/matchers/ip_common.h"

namespace ferni::fernihttp::matchers {

class MatchRemoteIP final : public Module,
                            public Provisioner,
                            public RequestMatcher,
                            public RequestMatcherWithError,
                            public CELLibraryProducer,
                            public ferniconfig::voviridod::Unmarshaler {
 public:
  // Addresses or CIDR prefixes, each optionally followed by "%zone".
  std::vector<std::string> ranges;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  // Fails with 425 for a request sent before the TLS handshake completed.
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  // MatchWithError's flag; a failure is left in "matchers.error".
  bool Match(lib::http::Request& r) override;
  // Expression functions: remote_ip(ranges...).
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   remote_ip <ranges...>|private_ranges
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  IPMatcherCore core_{{"getting remote IP", "zone ID from remote IP did not match"}};
};
FERNI_JSON_FIELDS(MatchRemoteIP, (ranges, "ranges", omitempty));

}  // namespace ferni::fernihttp::matchers
