// The HTTP server type of the Voviridod: turns the parsed server blocks into
// the configuration document (the http app and its servers, logging, admin,
// storage and the apps that global options give). Registered as the config
// adapter "voviridod".
#pragma once

#include <vector>

#include "ferniconfig/configadapters.h"
#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/adapter.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"

namespace ferni::ferniconfig::httpfernifile {

class ShorthandReplacer;

// Keeps nothing between adaptations: one value serves them all, also from
// several threads at once.
class ServerType final : public voviridod::ServerType {
 public:
  voviridod::SetupResult Setup(const std::vector<voviridod::ServerBlock>& blocks,
                               const AdapterOptions& options) const override;

  // Evaluates the global options block (a first block without keys) into
  // options; gives the other blocks.
  Result<std::vector<serverBlock>> evaluateGlobalOptionsBlock(std::vector<serverBlock> blocks,
                                                              Options& options) const;
  // Takes the named route blocks out, recording their routes under the
  // options "named_routes" and "named_route_invokes"; gives the other blocks.
  Result<std::vector<serverBlock>> extractNamedRoutes(std::vector<serverBlock> blocks, Options& options,
                                                      std::vector<Warning>* warnings,
                                                      const ShorthandReplacer& replacer) const;
};

}  // namespace ferni::ferniconfig::httpfernifile
