#include "ferniconfig/httpfernifile/global_options.h"

#include <map>

#include "ferni/modules.h"

namespace ferni::ferniconfig::httpfernifile {

namespace {

// Filled while the process starts and only read afterwards: no lock.
std::map<std::string, UnmarshalGlobalFunc, std::less<>>& registeredGlobalOptions() {
  static auto* options = new std::map<std::string, UnmarshalGlobalFunc, std::less<>>;
  return *options;
}

}  // namespace

void RegisterGlobalOption(const std::string& name, UnmarshalGlobalFunc parser) {
  if (!registeredGlobalOptions().emplace(name, std::move(parser)).second)
    Panic("global option " + name + " already registered");
}

const UnmarshalGlobalFunc* GetGlobalOption(std::string_view name) {
  const auto& options = registeredGlobalOptions();
  auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace ferni::ferniconfig::httpfernifile
