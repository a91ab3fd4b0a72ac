// The request matcher "http.matchers.tls": whether the request came over
// TLS, and in which handshake state.
#pragma once

#include <optional>
#include <string>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// Matches requests that arrived over TLS; with handshake_complete set, only
// those whose connection is in that handshake state (false: TLS 1.3 early
// data received before the handshake finished).
class MatchTLS final : public Module,
                       public RequestMatcher,
                       public RequestMatcherWithError,
                       public CELLibraryProducer,
                       public ferniconfig::voviridod::Unmarshaler {
 public:
  std::optional<bool> handshake_complete;

  ModuleInfo FerniModule() const override;
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: tls() and tls('any' | 'complete' | 'early_data').
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   tls [early_data]
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(MatchTLS, (handshake_complete, "handshake_complete", omitempty));

}  // namespace ferni::fernihttp::matchers
