/*
 * Registers the "ferni.listeners.tls" module, whose wrapper hands back the listener it was given
 * and whose directive parser reads no tokens and reports no error.
 */
#include "modules/fernihttp/listenerwrappers/tls_placeholder.h"

#include "ferni/register.h"

namespace ferni::fernihttp {

FERNI_REGISTER_MODULE(TLSPlaceholderWrapper);

ModuleInfo TLSPlaceholderWrapper::FerniModule() const {
  return MakeModuleInfo<TLSPlaceholderWrapper>("ferni.listeners.tls");
}

std::shared_ptr<lib::net::Listener> TLSPlaceholderWrapper::WrapListener(std::shared_ptr<lib::net::Listener> l) {
  return l;
}

Error TLSPlaceholderWrapper::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser&) { return {}; }

}  // namespace ferni::fernihttp
