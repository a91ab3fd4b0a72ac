// "ferni.listeners.tls": where a server's listener wrappers put the TLS
// listener. It wraps nothing itself; only its place in the list counts.
#pragma once

#include <memory>

#include "ferni/listener_wrapper.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"

namespace ferni::fernihttp {

class TLSPlaceholderWrapper final : public Module, public ListenerWrapper, public ferniconfig::voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override;
  std::shared_ptr<lib::net::Listener> WrapListener(std::shared_ptr<lib::net::Listener> l) override;
  //   tls
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(TLSPlaceholderWrapper);

}  // namespace ferni::fernihttp
