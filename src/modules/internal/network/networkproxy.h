// Modules that choose the forward proxy of outgoing HTTP clients: a fixed or
// per-request URL, or none at all.
#pragma once

#include <string>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "ferni/proxy_func.h"
#include "ferniconfig/voviridod/dispenser.h"

namespace ferni::network {

// "ferni.network_proxy.url": the proxy at a URL, which may hold request
// placeholders.
class ProxyFromURL final : public Module,
                           public Provisioner,
                           public Validator,
                           public ProxyFuncProducer,
                           public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string url;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  ProxyFunc GetProxyFunc() override;
  // url URL: the token after the module's name.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(ProxyFromURL, (url, "url"));

// "ferni.network_proxy.none": no proxy, whatever the environment says.
class ProxyFromNone final : public Module, public ProxyFuncProducer, public ferniconfig::voviridod::Unmarshaler {
 public:
  ModuleInfo FerniModule() const override;
  ProxyFunc GetProxyFunc() override { return {}; }
  // none: nothing to read.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser&) override { return {}; }
};
FERNI_JSON_FIELDS(ProxyFromNone);

}  // namespace ferni::network
