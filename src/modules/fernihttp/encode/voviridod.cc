// The encode directive:
//
//   encode [<matcher>] [<formats...>] {
//       # encoder modules, in order of preference
//       gzip [<level>]
//       zstd [<level>]
//       minimum_length <bytes>
//       match {
//           status <code...>
//           header <field> [<value>]
//       }
//   }
#include <algorithm>
#include <map>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "modules/fernihttp/encode/encode.h"
#include "modules/fernihttp/matchers/response_matcher_voviridod.h"

namespace ferni::fernihttp::encode {
namespace {

// Encoder names in the directive are looked up as module IDs under this prefix: gzip becomes
// http.encoders.gzip.
constexpr std::string_view kEncodersNamespace = "http.encoders.";

}  // namespace

FERNI_REGISTER_HANDLER_DIRECTIVE("encode", Encode);

// Collects encoders from the block and from the directive's own line. Each is stored as JSON in
// EncodingsRaw, to be loaded later, and its name goes into the preference list.
lib::Error Encode::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  // Must be read before the block, as NextBlock moves past the rest of this line.
  const std::vector<std::string> formats = d.RemainingArgs();

  std::vector<std::string> prefer;
  std::map<std::string, ResponseMatcher> responseMatchers;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string name = d.Val();
    if (name == "minimum_length") {
      if (!d.NextArg()) return d.ArgErr();
      lib::Result<int64_t> n = lib::ParseInt(d.Val(), 10, 64);
      if (!n) return lib::Error(lib::ReplaceAll(n.error().message(), "strconv.ParseInt", "strconv.Atoi"));
      // A negative number is accepted here and refused when the module is loaded.
      MinLength = *n;
    } else if (name == "match") {
      // The matcher parser gets the match segment as a dispenser of its own and files the result
      // in the map under its name, "match".
      ferniconfig::voviridod::Dispenser segment = d.NewFromNextSegment();
      if (lib::Error err = ParseNamedResponseMatcher(segment, responseMatchers)) return err;
      Matcher = responseMatchers.at("match");
    } else {
      const std::string id = std::string(kEncodersNamespace) + name;
      lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, id);
      if (!mod) return mod.error();
      if (dynamic_cast<Encoding*>(mod->get()) == nullptr) {
        return lib::Errorf("module %s is not an HTTP encoding; is %s", id, lib::DemangledTypeName(typeid(**mod)));
      }
      lib::Result<std::string> json = MarshalModule(**mod);
      if (!json) return json.error();
      EncodingsRaw[name] = lib::json::RawJSON(std::move(*json));
      // Naming an encoder twice overwrites its JSON but lists it twice, which loading refuses as a
      // duplicate in prefer.
      prefer.push_back(name);
    }
  }

  std::vector<std::string> inlineFormats = formats;
  // Applies whenever no encoder is named, even if the block sets other options such as
  // minimum_length.
  if (prefer.empty() && inlineFormats.empty()) inlineFormats = {"zstd", "gzip"};
  for (const std::string& format : inlineFormats) {
    const std::string id = std::string(kEncodersNamespace) + format;
    lib::Result<ModuleInfo> info = GetModule(id);
    if (!info) return lib::Errorf("finding encoder module '%s': %v", id, info.error());
    // Formats on the directive's line take no options, so a fresh instance is stored and its
    // defaults are filled in on loading.
    std::shared_ptr<Module> instance = info->New();
    if (dynamic_cast<Encoding*>(instance.get()) == nullptr) return lib::Errorf("module %s is not an HTTP encoding", id);
    lib::Result<std::string> json = MarshalModule(*instance);
    if (!json) return json.error();
    EncodingsRaw[format] = lib::json::RawJSON(std::move(*json));
    prefer.push_back(format);
  }
  // Block encoders come before those on the line: "encode gzip" with zstd in its block prefers
  // zstd, then gzip.
  Prefer = std::move(prefer);
  return {};
}

}  // namespace ferni::fernihttp::encode
