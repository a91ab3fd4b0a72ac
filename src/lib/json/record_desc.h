// The field table of a record type: one FieldDesc per declared member, made
// once by FERNI_JSON_FIELDS (record.h). Decoding, encoding and loading of
// raw members by field name all read this table.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/type_ops.h"

namespace ferni::lib::json {

struct FieldOptions {
  bool omitempty = false;
  bool module = false;  // the field holds raw module JSON: it has a module tag
  std::string_view module_namespace;
  std::string_view inline_key;

  constexpr FieldOptions operator|(const FieldOptions& o) const {
    FieldOptions r = *this;
    r.omitempty = omitempty || o.omitempty;
    if (o.module) {
      r.module = true;
      r.module_namespace = o.module_namespace;
      r.inline_key = o.inline_key;
    }
    return r;
  }
};

// The words usable in a field declaration.
namespace field_options {
// Left out of the output when empty: false, 0, "", an empty container, an
// absent optional or pointer, an empty RawJSON, null.
inline constexpr FieldOptions omitempty{.omitempty = true};
// The field holds raw JSON of modules in namespace `ns`; inline_key names the
// member that names each module (empty: the field is keyed by module name).
constexpr FieldOptions module(std::string_view ns, std::string_view inline_key = {}) {
  return FieldOptions{.module = true, .module_namespace = ns, .inline_key = inline_key};
}
}  // namespace field_options

class FieldDesc {
 public:
  FieldDesc(std::string_view member, std::string_view key, void* (*access)(void*), const TypeOps* ops,
            FieldOptions options);

  // The C++ member name, as declared.
  std::string_view member() const { return member_; }
  // The JSON member name.
  std::string_view key() const { return key_; }
  bool omitempty() const { return options_.omitempty; }
  // The module tag text, "namespace=<ns>" plus " inline_key=<key>" when there
  // is one; empty for a field that holds no modules.
  const std::string& moduleTag() const { return module_tag_; }
  bool isModuleField() const { return options_.module; }
  std::string_view moduleNamespace() const { return options_.module_namespace; }
  std::string_view inlineKey() const { return options_.inline_key; }

  FieldShape shape() const { return ops_->shape; }
  const TypeOps& ops() const { return *ops_; }
  std::string typeName() const;

  // The field inside a record of the described type.
  void* address(void* record) const { return access_(record); }
  const void* address(const void* record) const { return access_(const_cast<void*>(record)); }
  // The field as a V, or nullptr when the field is not declared as a V.
  template <class V>
  V* get(void* record) const;
  template <class V>
  const V* get(const void* record) const;
  // Sets the field back to its default value.
  void reset(void* record) const { ops_->reset(address(record)); }
  // The field's value seen through std::optional: nullptr when the JSON gave
  // an optional field no value (absent or null), so that a field declared
  // std::optional<std::vector<...>> tells an absent list from an empty one.
  // Fields of other types are always present.
  void* presentValue(void* record) const { return ops_->present(address(record)); }
  bool present(const void* record) const { return ops_->present(const_cast<void*>(address(record))) != nullptr; }

 private:
  std::string_view member_;
  std::string_view key_;
  void* (*access_)(void*);
  const TypeOps* ops_;
  FieldOptions options_;
  std::string module_tag_;
};

class RecordDesc {
 public:
  // Aborts on a repeated member name or JSON key (a programming error).
  RecordDesc(std::string_view name, std::initializer_list<FieldDesc> fields);

  // The type's name for messages.
  std::string_view name() const { return name_; }
  std::span<const FieldDesc> fields() const { return fields_; }
  // By C++ member name; nullptr when there is no such field.
  const FieldDesc* field(std::string_view member) const;
  // The field that `member` (a member of `record`) is, by its address;
  // nullptr when the member is not in the table.
  const FieldDesc* fieldAt(const void* record, const void* member) const;
  // By JSON member name: an exact match first, else one that differs only in
  // letter case (simple Unicode case folding).
  const FieldDesc* fieldForKey(std::string_view key) const;

 private:
  std::string_view name_;
  std::vector<FieldDesc> fields_;
};

}  // namespace ferni::lib::json
