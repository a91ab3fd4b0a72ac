// Construction of fields from their parts, for the field constructors and the
// recorder that turns what a marshaler writes back into fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/log/field.h"

namespace ferni::lib::log {

struct FieldAccess {
  static Field make(std::string_view key, FieldKind kind) {
    Field f;
    f.key_ = key;
    f.kind_ = kind;
    return f;
  }
  static Field pointer(std::string_view key, FieldKind kind, const void* p, size_t n = 0) {
    Field f = make(key, kind);
    f.a_.p = p;
    f.n_ = n;
    return f;
  }
  template <class T>
  static Field holding(std::string_view key, FieldKind kind, std::shared_ptr<const T> value, size_t n = 0) {
    Field f = pointer(key, kind, value.get(), n);
    f.keep_ = std::move(value);
    return f;
  }

  static auto& value(Field& f) { return f.a_; }
  static size_t& size(Field& f) { return f.n_; }
  static void setKey(Field& f, std::string_view key) { f.key_ = key; }
  static void setKeep(Field& f, std::shared_ptr<const void> keep, bool self_contained) {
    f.keep_ = std::move(keep);
    f.self_contained_ = self_contained;
  }
  static bool selfContained(const Field& f) { return f.self_contained_; }
};

}  // namespace ferni::lib::log
