/*
 * Maps file extensions to media types through one table for the whole process. The first lookup or
 * registration builds it, the built-in types first and then the system's files. After that lookups
 * share the lock, while AddExtensionType holds it alone. PathExt only cuts the extension out of a
 * path and never touches the table.
 */
#include "lib/http/mime.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace ferni::lib::http {

namespace {

struct Table {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> exact;
  std::unordered_map<std::string, std::string> lower;
};

// "text/plain" becomes "text/plain; charset=utf-8"; a text type that already names a charset stays
// as it is.
std::string withCharset(std::string_view type) {
  std::string t(type);
  if (t.starts_with("text/") && t.find("charset") == std::string::npos) t += "; charset=utf-8";
  return t;
}

// Takes no lock itself: the caller holds mu exclusively, or is still building the table. Both maps
// are written together so that an extension found by exact case is also found by its lower-case
// form.
void set(Table& t, std::string_view ext, std::string_view type) {
  std::string full = withCharset(type);
  t.exact[std::string(ext)] = full;
  t.lower[ToLowerASCII(ext)] = std::move(full);
}

void loadSystemTypes(Table& t) {
  for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line holds a type and then its extensions without dots: "text/plain txt text" registers
      // ".txt" and ".text". A type without extensions is skipped.
      auto fields = Fields(line);
      if (fields.size() < 2) continue;
      for (std::size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].starts_with("#")) break;
        std::string ext(1, '.');
        ext.append(fields[i]);
        // The built-in types win over the system's.
        if (!t.exact.count(ext)) set(t, ext, fields[0]);
      }
    }
  }
}

Table& table() {
  // The language runs this initializer once, even with several threads calling, so filling the
  // table needs no lock. It is never deleted, so it stays usable while the process shuts down.
  static Table* t = [] {
    auto* tab = new Table;
    const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},      {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},       {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},  {".png", "image/png"},
        {".svg", "image/svg+xml"},    {".wasm", "application/wasm"},
        {".webp", "image/webp"},      {".xml", "text/xml; charset=utf-8"},
    };
    for (const auto& [ext, type] : builtin) set(*tab, ext, type);
    loadSystemTypes(*tab);
    return tab;
  }();
  return *t;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  Table& t = table();
  // The result is returned as a copy, so it stays valid after the lock is released and the entry
  // is replaced.
  std::shared_lock lock(t.mu);
  if (auto it = t.exact.find(std::string(ext)); it != t.exact.end()) return it->second;
  if (auto it = t.lower.find(ToLowerASCII(ext)); it != t.lower.end()) return it->second;
  return {};
}

Error AddExtensionType(std::string_view ext, std::string_view type) {
  // Both checks come before the table is touched, so a refused call changes nothing.
  if (!ext.starts_with(".")) return Errorf("mime: extension %q missing leading dot", std::string(ext));
  if (type.empty() || type.find('/') == std::string_view::npos) return Errorf("mime: invalid media type %q", std::string(type));
  Table& t = table();
  std::unique_lock lock(t.mu);
  set(t, ext, type);
  return {};
}

std::string_view PathExt(std::string_view path) {
  // Walks back from the end and stops at the first slash: "x.tar.gz" gives ".gz", "/a.b/c" gives
  // "". The result is a view into path and lives no longer than its text.
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace ferni::lib::http
