// The module registry: every pluggable piece registers itself once at start-up
// under a dotted module ID, and configurations later instantiate it by ID,
// decode it from its JSON object and run it through the lifecycle interfaces.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/register.h"
#include "lib/base/error.h"
#include "lib/base/panic.h"
#include "lib/json/record.h"

namespace ferni {

using lib::Error;
using lib::Result;

class Context;
class Module;

// A dotted module name such as "http.handlers.file_server"; its last label is
// the name, the labels before it the namespace. Apps live in the empty one.
class ModuleID {
 public:
  ModuleID() = default;
  ModuleID(std::string id) : id_(std::move(id)) {}
  ModuleID(std::string_view id) : id_(id) {}
  ModuleID(const char* id) : id_(id) {}

  const std::string& str() const { return id_; }
  std::string String() const { return id_; }
  bool empty() const { return id_.empty(); }
  // Text before the last dot; empty without a dot.
  std::string_view Namespace() const;
  // Text after the last dot; the whole ID without a dot.
  std::string_view Name() const;

  auto operator<=>(const ModuleID&) const = default;

 private:
  std::string id_;
};

// One registry entry.
struct ModuleInfo {
  ModuleID ID;
  // Makes a new, empty instance to decode JSON into.
  std::function<std::shared_ptr<Module>()> New;
  // How the instance's JSON is decoded: the record type of the module and the
  // way from the Module to that record.
  const lib::json::TypeOps* type = nullptr;
  void* (*record)(Module*) = nullptr;

  std::string String() const { return ID.str(); }
};

// The interface of every module.
class Module {
 public:
  virtual ~Module() = default;
  virtual ModuleInfo FerniModule() const = 0;
};

// Optional lifecycle interfaces, tested on each decoded instance.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual Error Provision(Context& ctx) = 0;
};
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Error Validate() = 0;
};
class CleanerUpper {
 public:
  virtual ~CleanerUpper() = default;
  virtual Error Cleanup() = 0;
};
class App {
 public:
  virtual ~App() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// The ModuleInfo of a module whose record is T (T derives from Module and
// declares its JSON members with FERNI_JSON_FIELDS).
template <class T>
ModuleInfo MakeModuleInfo(std::string_view id) {
  ModuleInfo info;
  info.ID = ModuleID(id);
  info.New = []() -> std::shared_ptr<Module> { return std::make_shared<T>(); };
  info.type = &lib::json::kTypeOps<T>;
  info.record = [](Module* m) -> void* { return static_cast<T*>(m); };
  return info;
}

// Adds a module to the registry. A missing or reserved ID, a missing
// constructor or a duplicate stops the process with a message naming it.
void RegisterModule(const Module& instance);
// The entry registered under exactly this ID: "module not registered: %s".
Result<ModuleInfo> GetModule(std::string_view id);
// The ID a module reports; empty for nullptr.
std::string GetModuleID(const Module* m);
// The last label of that ID.
std::string GetModuleName(const Module* m);
// Direct children of a namespace ("" selects the apps), sorted by ID.
std::vector<ModuleInfo> GetModules(std::string_view scope);
// Every registered ID, sorted.
std::vector<std::string> Modules();

// Registers Type at start-up, from the module's .cc file.
#define FERNI_REGISTER_MODULE(Type) FERNI_REGISTER(::ferni::RegisterModule(Type()))

// A module tag's key=value pairs: "missing key in '%s' (pair %d)".
Result<std::map<std::string, std::string>> ParseStructTag(std::string_view tag);

// Decodes one JSON value strictly into target (unknown members fail).
using lib::json::StrictUnmarshalJSON;

// The module name under the inline key of one module's raw JSON, and that JSON
// without the inline member (members in ascending order, numbers as doubles).
struct InlineModule {
  std::string name;
  std::string json;
};
Result<InlineModule> getModuleNameInline(std::string_view inline_key, std::string_view raw);

// A module's settings as compact JSON, through its record's field table.
Result<std::string> MarshalModule(const Module& m);

using lib::Panic;

}  // namespace ferni
