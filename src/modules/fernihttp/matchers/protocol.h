// The request matcher "http.matchers.protocol": the request's scheme, HTTP
// version or gRPC content.
#pragma once

#include <string>
#include <string_view>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/matchers/cel_library.h"

namespace ferni::fernihttp::matchers {

// One of "http", "https", "grpc", "http/1.0", "http/1.1", "http/2",
// "http/3", each version also with a trailing "+" for that version or later.
// Compared exactly as configured: any other value matches nothing. Its JSON
// form is the string itself.
class MatchProtocol final : public Module,
                            public RequestMatcher,
                            public RequestMatcherWithError,
                            public CELLibraryProducer,
                            public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string protocol;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return protocol.empty(); }

  ModuleInfo FerniModule() const override;
  lib::Result<bool> MatchWithError(lib::http::Request& r) override;
  bool Match(lib::http::Request& r) override;
  // Expression functions: protocol(value): the value lower-cased.
  lib::Result<lib::cel::Library> CELLibrary(Context& ctx) override;
  //   protocol <value>     (the last line wins)
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};

}  // namespace ferni::fernihttp::matchers
