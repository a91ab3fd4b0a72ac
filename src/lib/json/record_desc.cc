/*
 * Builds the field table of a record type and looks fields up in it by member name, address or
 * JSON key. Each lookup is a linear search in declared order and returns a pointer into the table,
 * valid as long as the RecordDesc lives.
 */
#include "lib/json/record_desc.h"

#include <cstdio>
#include <cstdlib>

#include "lib/base/strings.h"

namespace ferni::lib::json {

// The names are kept as views, so their characters must outlive the table; the macro passes string
// literals.
FieldDesc::FieldDesc(std::string_view member, std::string_view key, void* (*access)(void*), const TypeOps* ops,
                     FieldOptions options)
    : member_(member), key_(key), access_(access), ops_(ops), options_(options) {
  // module("http.handlers", "handler") gives "namespace=http.handlers inline_key=handler".
  if (options_.module) {
    module_tag_ = "namespace=";
    module_tag_ += options_.module_namespace;
    if (!options_.inline_key.empty()) {
      module_tag_ += " inline_key=";
      module_tag_ += options_.inline_key;
    }
  }
}

std::string FieldDesc::typeName() const {
  std::string out;
  ops_->name(out);
  return out;
}

RecordDesc::RecordDesc(std::string_view name, std::initializer_list<FieldDesc> fields)
    : name_(name), fields_(fields) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (fields_[i].member() == fields_[j].member() || fields_[i].key() == fields_[j].key()) {
        // A string_view need not end in a null byte, so the length is passed with %.*s.
        std::fprintf(stderr, "json fields of %.*s: %.*s declared twice\n", static_cast<int>(name_.size()),
                     name_.data(), static_cast<int>(fields_[i].key().size()), fields_[i].key().data());
        std::abort();
      }
    }
  }
}

const FieldDesc* RecordDesc::field(std::string_view member) const {
  for (const FieldDesc& f : fields_)
    if (f.member() == member) return &f;
  return nullptr;
}

const FieldDesc* RecordDesc::fieldAt(const void* record, const void* member) const {
  for (const FieldDesc& f : fields_)
    if (f.address(record) == member) return &f;
  return nullptr;
}

const FieldDesc* RecordDesc::fieldForKey(std::string_view key) const {
  for (const FieldDesc& f : fields_)
    if (f.key() == key) return &f;
  // Runs only after the exact pass has seen every field, so with "id" and "ID" both declared, each
  // key finds its own.
  for (const FieldDesc& f : fields_)
    if (EqualFold(f.key(), key)) return &f;
  return nullptr;
}

}  // namespace ferni::lib::json
