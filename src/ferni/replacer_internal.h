// The built-in providers of Replacer and the per-call file cache; only the
// replacer's own files use this header.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ferni/placeholder_value.h"

namespace ferni::replacer_internal {

// The env., system. and time. families; nullopt for any other name.
std::optional<PlaceholderValue> GlobalPlaceholder(std::string_view name);

inline constexpr std::string_view kFilePrefix = "file.";
// Files are read up to this many bytes; the rest is ignored.
inline constexpr size_t kMaxFileRead = 1 << 20;
// A file placeholder's value, given the path after "file.": the content
// (less one trailing LF, then one trailing CR), or null when unreadable
// (reported through the FileReadFailureReporter).
PlaceholderValue FilePlaceholder(std::string_view path);

// Remembers the file placeholders of one substitution call, so that a file
// named several times is read once. Holds at most kMaxCached bytes of text,
// dropping the least recently used entries.
class FileCache {
 public:
  static constexpr size_t kMaxCached = 8 << 20;

  // The value of name: remembered, or asked from lookup (a callable from a
  // name to std::optional<PlaceholderValue>). The result points into the
  // cache or at holder; nullptr when lookup does not know the name.
  template <class Lookup>
  const PlaceholderValue* get(std::string_view name, PlaceholderValue& holder, const Lookup& lookup);

 private:
  struct Entry {
    std::string key;
    PlaceholderValue value;
    size_t size;
  };
  void add(std::string_view name, PlaceholderValue value, size_t size);

  std::list<Entry> lru_;  // most recently used first
  std::map<std::string, std::list<Entry>::iterator, std::less<>> entries_;
  size_t size_ = 0;
  std::map<std::string, PlaceholderValue, std::less<>> empty_results_;
};

template <class Lookup>
const PlaceholderValue* FileCache::get(std::string_view name, PlaceholderValue& holder, const Lookup& lookup) {
  if (auto it = entries_.find(name); it != entries_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->value;
  }
  if (auto it = empty_results_.find(name); it != empty_results_.end()) return &it->second;
  std::optional<PlaceholderValue> found = lookup(name);
  if (!found) return nullptr;
  const auto kind = found->kind();
  if (kind == PlaceholderValue::Kind::kNull ||
      (kind == PlaceholderValue::Kind::kString && found->text().empty())) {
    return &empty_results_.emplace(std::string(name), std::move(*found)).first->second;
  }
  holder = std::move(*found);
  if (kind == PlaceholderValue::Kind::kString && holder.text().size() <= kMaxCached) {
    const size_t size = holder.text().size();
    add(name, std::move(holder), size);
    return &lru_.front().value;
  }
  return &holder;
}

}  // namespace ferni::replacer_internal
