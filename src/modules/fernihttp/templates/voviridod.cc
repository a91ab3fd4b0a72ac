// The templates directive:
//
//   templates [<matcher>] {
//       mime       <types...>
//       between    <open> <close>
//       root       <path>
//       extensions {
//           <name> [<args...>] [{ ... }]
//       }
//   }
#include <memory>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "modules/fernihttp/templates/templates.h"

namespace ferni::fernihttp::templates {

FERNI_REGISTER_HANDLER_DIRECTIVE("templates", Templates);

// Fills the public fields from the directive's tokens. A repeated mime, between or root replaces
// the earlier value, whereas extensions is refused once an extension has been stored.
lib::Error Templates::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "mime") {
      std::vector<std::string> types = d.RemainingArgs();
      if (types.empty()) return d.ArgErr();
      mime_types = std::move(types);
    } else if (word == "between") {
      std::vector<std::string> delims = d.RemainingArgs();
      // Exactly two words are needed, the opening delimiter first; their order is kept in the
      // vector.
      if (delims.size() != 2) return d.ArgErr();
      delimiters = std::move(delims);
    } else if (word == "root") {
      if (!d.NextArg()) return d.ArgErr();
      file_root = d.Val();
    } else if (word == "extensions") {
      if (d.NextArg()) return d.ArgErr();
      // The test is on the stored map, not on a flag, so what counts is whether an earlier block
      // named an extension.
      if (!match_raw.empty()) return d.Err("extensions already specified");
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        const std::string name = d.Val();
        const std::string id = "http.handlers.templates.functions." + name;
        lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, id);
        if (!mod) return mod.error();
        // An id in the right namespace does not prove that the module offers functions, so the
        // interface is checked here, while the config is still being parsed.
        if (dynamic_cast<CustomFunctions*>(mod->get()) == nullptr) {
          return lib::Errorf("module %s (%s) does not provide template functions", id,
                             lib::DemangledTypeName(typeid(**mod)));
        }
        lib::Result<std::string> json = MarshalModule(**mod);
        if (!json) return json.error();
        // Only the JSON is kept; the module object itself goes away with this iteration. A name
        // repeated inside one block overwrites its earlier entry.
        match_raw[name] = lib::json::RawJSON(std::move(*json));
      }
    }
    // Other words are passed over.
  }
  return {};
}

}  // namespace ferni::fernihttp::templates
