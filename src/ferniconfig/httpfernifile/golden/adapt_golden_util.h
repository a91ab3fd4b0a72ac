// Adapting a whole Voviridod through the registered "voviridod" adapter, and
// printing parts of the document, for golden tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/configadapters.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/value.h"

namespace ferni::ferniconfig::httpfernifile::golden {

// Tables write Voviridods indented by two spaces; the canonical layout
// indents by tabs.
inline std::string withTabs(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  std::string out;
  for (std::string_view line : lib::Split(text, "\n")) {
    size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') spaces++;
    out += std::string(spaces / 2, '\t');
    out += line.substr(spaces - spaces % 2);
    out += '\n';
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

struct Adapted {
  std::string json;
  std::vector<std::string> warnings;
  std::string error;
};

inline Adapted adaptText(std::string_view text, AdapterOptions options = {}) {
  const Adapter* adapter = GetAdapter("voviridod");
  if (!adapter) return Adapted{.error = "no voviridod adapter"};
  options.emplace("filename", std::string("Voviridod"));
  AdaptResult r = adapter->Adapt(text, options);
  Adapted out{.json = r.json, .error = r.error ? r.error.message() : ""};
  for (const Warning& w : r.warnings) out.warnings.push_back(w.String());
  return out;
}

// The member at a dotted path of the JSON ("apps.http.servers"), compact;
// "<none>" when it is absent.
inline std::string jsonAt(std::string_view json, std::string_view path) {
  lib::Result<lib::json::Value> v = lib::json::Parse(json);
  if (!v) return "!" + v.error().message();
  std::vector<std::string_view> steps;
  if (!path.empty()) steps = lib::Split(path, ".");
  const lib::json::Value* at = lib::json::FindPath(*v, steps);
  if (!at) return "<none>";
  lib::Result<std::string> out = lib::json::Encode(*at);
  return out ? *out : "!" + out.error().message();
}

// The whole outcome of a table row: the JSON at path (the whole document
// for an empty path), or "error: " and the error; then one line per warning.
inline std::string outcome(std::string_view indented, std::string_view path = "", AdapterOptions options = {}) {
  Adapted a = adaptText(withTabs(indented), std::move(options));
  std::string out = a.error.empty() ? jsonAt(a.json, path) : "error: " + a.error;
  for (const std::string& w : a.warnings) out += "\nwarning: " + w;
  return out;
}

}  // namespace ferni::ferniconfig::httpfernifile::golden
