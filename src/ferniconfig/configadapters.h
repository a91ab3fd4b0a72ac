// Config adapters turn a configuration written in another format into the
// JSON configuration document. Adapters register by name while the process
// starts; the registry is only read afterwards, so it takes no lock.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/warning.h"
#include "lib/base/error.h"

namespace ferni::ferniconfig {

// Options of one adaptation: string keys, values of any type (the file name
// under "filename" as a std::string, for instance).
using AdapterOptions = std::map<std::string, std::any, std::less<>>;

struct AdaptResult {
  std::string json;  // the document; empty when error is set
  std::vector<Warning> warnings;
  lib::Error error;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Adapts body to the JSON document. May be called from several threads at
  // once.
  virtual AdaptResult Adapt(std::string_view body, const AdapterOptions& options) const = 0;
};

// Stores the adapter under name, and registers it as the module
// "ferni.adapters.<name>". A taken name, an empty name or a missing adapter is
// a programming error and stops the process.
void RegisterAdapter(const std::string& name, std::shared_ptr<const Adapter> adapter);

// The adapter registered under exactly this name, or nullptr.
const Adapter* GetAdapter(std::string_view name);

}  // namespace ferni::ferniconfig
