/*
 * Keeps the process-wide table of modules and answers lookups by dotted ID. RegisterModule fills
 * the table and panics on a bad or duplicate entry, while the lookups take a shared lock and
 * return copies, so their results stay usable after the lock is released. Two separate helpers
 * encode a module as JSON and parse tag strings.
 */
#include "ferni/modules.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni {

// For "http.log.access" this is "http.log" and Name() is "access"; an ID without a dot has no
// namespace and is its own name. Both return views into id_, so the ModuleID must outlive them.
std::string_view ModuleID::Namespace() const {
  size_t dot = id_.rfind('.');
  return dot == std::string::npos ? std::string_view() : std::string_view(id_).substr(0, dot);
}

std::string_view ModuleID::Name() const {
  if (id_.empty()) return {};
  size_t dot = id_.rfind('.');
  return dot == std::string::npos ? std::string_view(id_) : std::string_view(id_).substr(dot + 1);
}

namespace {

struct Registry {
  std::shared_mutex mu;
  // std::less<> lets GetModule search with a string_view without building a string first.
  std::map<std::string, ModuleInfo, std::less<>> modules;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: read until the very end
  return *r;
}

}  // namespace

void RegisterModule(const Module& instance) {
  ModuleInfo info = instance.FerniModule();
  if (info.ID.empty()) Panic("module ID missing");
  if (info.ID.str() == "ferni" || info.ID.str() == "admin")
    Panic(lib::Sprintf("module ID '%s' is reserved", info.ID.str()));
  if (!info.New) Panic("missing ModuleInfo.New");
  // Makes a trial instance and drops it. This happens before the lock is taken, so a constructor
  // that looks up modules does not deadlock here.
  if (!info.New()) Panic("ModuleInfo.New must return a non-nil module instance");
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (r.modules.count(info.ID.str())) Panic(lib::Sprintf("module already registered: %s", info.ID.str()));
  r.modules.emplace(info.ID.str(), std::move(info));
}

Result<ModuleInfo> GetModule(std::string_view id) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.modules.find(id);
  if (it == r.modules.end()) return lib::Errorf("module not registered: %s", id);
  return it->second;
}

std::string GetModuleID(const Module* m) { return m ? m->FerniModule().ID.str() : std::string(); }

std::string GetModuleName(const Module* m) {
  // Copied into a string because Name() is a view into the temporary ModuleInfo.
  return m ? std::string(m->FerniModule().ID.Name()) : std::string();
}

std::vector<ModuleInfo> GetModules(std::string_view scope) {
  auto labels = [](std::string_view s) {
    std::vector<std::string_view> out;
    if (s.empty()) return out;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      // For the last label dot is npos, and substr cuts the oversized count off at the end of the
      // text.
      out.push_back(s.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const std::vector<std::string_view> scope_labels = labels(scope);
  std::vector<ModuleInfo> out;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  for (const auto& [id, info] : r.modules) {
    std::vector<std::string_view> id_labels = labels(id);
    // Only direct children match: scope "http" takes "http.log" but not "http.log.access". An
    // empty scope has no labels and so selects IDs without a dot. The check also keeps std::equal
    // from reading past id_labels.
    if (id_labels.size() != scope_labels.size() + 1) continue;
    if (std::equal(scope_labels.begin(), scope_labels.end(), id_labels.begin())) out.push_back(info);
  }
  return out;  // the map keeps IDs in byte order already
}

std::vector<std::string> Modules() {
  std::vector<std::string> out;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  out.reserve(r.modules.size());
  for (const auto& [id, info] : r.modules) out.push_back(id);
  return out;
}

Result<std::string> MarshalModule(const Module& m) {
  const ModuleInfo info = m.FerniModule();
  if (!info.type || !info.record) return lib::Errorf("module %s has no JSON form", info.ID.str());
  std::string out;
  // encoding only reads the record
  if (Error err = info.type->encode(out, info.record(const_cast<Module*>(&m)))) return err;
  return out;
}

Result<std::map<std::string, std::string>> ParseStructTag(std::string_view tag) {
  std::map<std::string, std::string> out;
  int index = -1;
  size_t start = 0;
  // With <=, an empty tag or a trailing space yields one last empty piece, which is skipped.
  while (start <= tag.size()) {
    size_t space = tag.find(' ', start);
    std::string_view piece = tag.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    // Empty pieces are counted too, so a doubled space shifts the pair number in the error.
    index++;
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return lib::Errorf("missing key in '%s' (pair %d)", piece, index);
      // Only the first = splits, so "k=a=b" gives k the value "a=b". A repeated key keeps its last
      // value.
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

}  // namespace ferni
