/*
 * Creates a module from its ID and lets it fill itself from the next segment, provided it
 * implements Unmarshaler.
 */
#include "ferniconfig/voviridod/unmarshal.h"

#include "lib/base/format.h"

namespace ferni::ferniconfig::voviridod {

lib::Result<std::shared_ptr<Module>> UnmarshalModule(Dispenser& d, std::string_view id) {
  lib::Result<ModuleInfo> info = GetModule(id);
  if (!info) return d.Errf("getting module named '%s': %v", id, info.error());
  std::shared_ptr<Module> inst = info->New();
  auto* unm = dynamic_cast<Unmarshaler*>(inst.get());
  if (!unm)
    return d.Errf("module %s is not a Voviridod unmarshaler; is %s", id, lib::DemangledTypeName(typeid(*inst)));
  // Taken after the lookup and the cast, so a failure in either consumes no tokens of d.
  Dispenser segment = d.NewFromNextSegment();
  if (lib::Error err = unm->UnmarshalVoviridod(segment)) return err;
  return inst;
}

}  // namespace ferni::ferniconfig::voviridod
