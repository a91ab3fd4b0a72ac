// Field: one typed member of a log entry, a key and a value of one kind.
//
// Fields are cheap to make and pass: a field refers to the texts, lists,
// errors and marshalers it was made from when they are lvalues, and owns what
// it was given as a temporary (an rvalue std::string, std::vector or Error).
// Keep what a field refers to alive while the field is used, or call Owned()
// for a field that can be stored.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/log/marshal.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni::lib::log {

enum class FieldKind : uint8_t {
  kSkip,        // written as nothing
  kString,
  kByteString,  // bytes written as text
  kBinary,      // bytes written as Base64
  kBool,
  kInt64,
  kUint64,
  kFloat64,
  kFloat32,
  kDuration,
  kTime,
  kError,
  kStrings,    // a list of texts, written as an array of strings
  kObject,
  kArray,
  kInline,     // an object whose members join the enclosing object
  kReflected,  // a value that writes its own JSON
  kNamespace,  // opens a nested object for the fields that follow
};

// The key of a field. It is referred to, not copied, so a temporary string
// is refused here: a literal or a string that outlives the field serves.
class FieldKey {
 public:
  constexpr FieldKey(const char* key) : key_(key) {}
  constexpr FieldKey(std::string_view key) : key_(key) {}
  FieldKey(const std::string& key) : key_(key) {}
  FieldKey(std::string&&) = delete;
  constexpr std::string_view view() const { return key_; }

 private:
  std::string_view key_;
};

class Field {
 public:
  // A skip field.
  Field() = default;

  FieldKind kind() const { return kind_; }
  std::string_view key() const { return key_; }

  // The value, read by kind: each accessor is meaningful only for the kinds
  // it names.
  std::string_view stringValue() const { return {static_cast<const char*>(a_.p), n_}; }  // kString, kByteString
  std::span<const uint8_t> binaryValue() const { return {static_cast<const uint8_t*>(a_.p), n_}; }
  bool boolValue() const { return a_.b; }
  int64_t int64Value() const { return a_.i; }
  uint64_t uint64Value() const { return a_.u; }
  double float64Value() const { return a_.f; }
  float float32Value() const { return a_.f32; }
  lib::Duration durationValue() const { return lib::Duration(a_.i); }
  lib::Time timeValue() const { return lib::Time::FromUnix(a_.i, static_cast<int64_t>(n_)); }
  const lib::Error& errorValue() const { return *static_cast<const lib::Error*>(a_.p); }
  std::span<const std::string> stringsValue() const { return {static_cast<const std::string*>(a_.p), n_}; }
  const ObjectMarshaler& objectValue() const { return *static_cast<const ObjectMarshaler*>(a_.p); }  // kObject, kInline
  const ArrayMarshaler& arrayValue() const { return *static_cast<const ArrayMarshaler*>(a_.p); }
  const JSONMarshaler* reflectedValue() const { return static_cast<const JSONMarshaler*>(a_.p); }  // may be null

  // Writes the field into an encoder. A value that fails to write leaves the
  // failure's text under the key with "Error" appended.
  void AddTo(ObjectEncoder& enc) const;

  // A field that refers to nothing outside itself: key and texts copied,
  // objects and arrays recorded member by member. Cheap when the field is
  // already self-contained.
  Field Owned() const;

  // The same value under another key.
  Field WithKey(FieldKey key) const {
    Field f = *this;
    f.key_ = key.view();
    f.self_contained_ = false;
    return f;
  }

 private:
  friend struct FieldAccess;

  std::string_view key_;
  FieldKind kind_ = FieldKind::kSkip;
  bool self_contained_ = false;  // key and value live in this field (or in keep_)
  union {
    int64_t i;
    uint64_t u;
    double f;
    float f32;
    bool b;
    const void* p;
  } a_{};
  size_t n_ = 0;  // length of a text or list; nanoseconds of a time
  std::shared_ptr<const void> keep_;  // what an owning field holds on to
};

Field Skip();
Field String(FieldKey key, std::string_view value);
Field OwnedString(FieldKey key, std::string value);
// Only temporaries of std::string land here and are kept by the field;
// lvalues, literals and views are referred to.
template <class S>
  requires(std::same_as<S, std::string>)
Field String(FieldKey key, S&& value) {
  return OwnedString(key, static_cast<std::string&&>(value));
}
Field ByteString(FieldKey key, std::string_view value);
Field Binary(FieldKey key, std::span<const uint8_t> value);
Field Bool(FieldKey key, bool value);
Field Int(FieldKey key, int64_t value);
Field Uint(FieldKey key, uint64_t value);
Field Float(FieldKey key, double value);
Field Float32(FieldKey key, float value);
Field Duration(FieldKey key, lib::Duration value);
Field Time(FieldKey key, const lib::Time& value);
Field Strings(FieldKey key, std::span<const std::string> values);
Field Strings(FieldKey key, std::vector<std::string>&& values);
// An error under the key "error"; a success (empty error) gives a skip field.
Field Err(const lib::Error& err);
Field Err(lib::Error&& err);
Field NamedError(FieldKey key, const lib::Error& err);
Field NamedError(FieldKey key, lib::Error&& err);
Field Object(FieldKey key, const ObjectMarshaler& value);
Field Object(FieldKey key, std::shared_ptr<const ObjectMarshaler> value);
Field Array(FieldKey key, const ArrayMarshaler& value);
Field Array(FieldKey key, std::shared_ptr<const ArrayMarshaler> value);
Field Inline(const ObjectMarshaler& value);
Field Inline(std::shared_ptr<const ObjectMarshaler> value);
// A value that writes its own JSON; a null pointer writes null.
Field Any(FieldKey key, const JSONMarshaler& value);
Field Any(FieldKey key, std::shared_ptr<const JSONMarshaler> value);
Field Namespace(FieldKey key);

}  // namespace ferni::lib::log
