// The Voviridod's global options: parsers registered by name at start-up,
// each turning its option's tokens into a value that the HTTP adapter places
// into the document.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>

#include "ferni/register.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "lib/json/raw_json.h"

namespace ferni::ferniconfig::httpfernifile {

// Parses one occurrence of a global option: the dispenser stands before the
// option's name; `existing` is the value of the option's earlier occurrences
// (empty the first time). Gives the option's new value.
using UnmarshalGlobalFunc = std::function<lib::Result<std::any>(voviridod::Dispenser& d, const std::any& existing)>;

// Registers the parser of a global option; meant for process start. A name
// that is taken stops the process.
void RegisterGlobalOption(const std::string& name, UnmarshalGlobalFunc parser);

// The parser registered under exactly this name, or nullptr.
const UnmarshalGlobalFunc* GetGlobalOption(std::string_view name);

// A global option's value that puts an app into the document: Value (the
// app's JSON object) becomes the member Name of "apps".
struct App {
  std::string Name;
  lib::json::RawJSON Value;
};

}  // namespace ferni::ferniconfig::httpfernifile

// Registration from the .cc file of the option's parser (ferni/register.h).
#define FERNI_REGISTER_GLOBAL_OPTION(name, parse) \
  FERNI_REGISTER(::ferni::ferniconfig::httpfernifile::RegisterGlobalOption(name, parse))
