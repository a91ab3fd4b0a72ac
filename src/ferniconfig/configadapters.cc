/*
 * Keeps the config adapters by name and mirrors each one as a module. RegisterAdapter checks its
 * arguments, then fills both registries with the same shared adapter; GetAdapter only searches the
 * map here.
 */
#include "ferniconfig/configadapters.h"

#include "ferni/modules.h"
#include "lib/base/format.h"

namespace ferni::ferniconfig {
namespace {

// std::less<> allows a lookup by string_view without building a string.
struct Registry {
  std::map<std::string, std::shared_ptr<const Adapter>, std::less<>> adapters;
};

// An adapter as it stands in the module registry.
class AdapterModule final : public Module {
 public:
  AdapterModule() = default;
  AdapterModule(std::string name, std::shared_ptr<const Adapter> adapter)
      : name_(std::move(name)), adapter_(std::move(adapter)) {}
  ModuleInfo FerniModule() const override {
    ModuleInfo info;
    info.ID = ModuleID("ferni.adapters." + name_);
    // The closure holds its own name and a share of the adapter, so each new module refers to the
    // one registered instance.
    info.New = [name = name_, adapter = adapter_] { return std::make_shared<AdapterModule>(name, adapter); };
    info.type = &lib::json::kTypeOps<AdapterModule>;
    info.record = [](Module* m) -> void* { return static_cast<AdapterModule*>(m); };
    return info;
  }
  const Adapter& adapter() const { return *adapter_; }

 private:
  std::string name_;
  std::shared_ptr<const Adapter> adapter_;
};
FERNI_JSON_FIELDS(AdapterModule);

// Function-local so that registrations from static initialisers of other
// translation units find it constructed.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterAdapter(const std::string& name, std::shared_ptr<const Adapter> adapter) {
  Registry& r = registry();
  if (name.empty()) Panic("config adapter name missing");
  if (!adapter) Panic(lib::Sprintf("%s: missing adapter", name));
  if (r.adapters.contains(name)) Panic(lib::Sprintf("%s: already registered", name));
  // Copied here and moved only in the next call, which still needs the pointer.
  r.adapters.emplace(name, adapter);
  RegisterModule(AdapterModule(name, std::move(adapter)));
}

// The pointer is borrowed; entries are never removed, so it stays valid after the lookup.
const Adapter* GetAdapter(std::string_view name) {
  const Registry& r = registry();
  auto it = r.adapters.find(name);
  return it == r.adapters.end() ? nullptr : it->second.get();
}

}  // namespace ferni::ferniconfig
