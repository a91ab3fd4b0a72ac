// Runtime values of the expression language. A Value is 32 bytes: scalars,
// timestamps and durations inline; strings and bytes of up to 16 bytes
// inline, longer ones either borrowed (a view into memory that outlives the
// evaluation: program constants, embedder data) or in a shared immutable
// block; lists, maps, objects, errors and unknowns in shared immutable
// blocks with an atomic count, so copying a Value never copies contents and
// a planned program's constants can be read by many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::cel {

class Value;

// Base of every shared block a Value may point to.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // True when the caller holds the only reference (the block may then be
  // changed in place).
  bool unique() const { return refs_.load(std::memory_order_acquire) == 1; }

 private:
  mutable std::atomic<int32_t> refs_{0};
};

// A value of an embedder-defined object type (a request, a certificate
// name, ...). The embedder derives from it and wraps instances with
// Value::Object. Every method may be called from many threads at once.
class ObjectValue : public RefCounted {
 public:
  // The declared object type name (as given to Type::Object).
  virtual std::string_view typeName() const = 0;
  // Equality with any other value: a bool Value or an error Value. Called
  // with this object on the left; an error or unknown `other` never reaches
  // it. The default is identity.
  virtual Value equal(const Value& other) const;
  // Conversion to another type, named as the type() function names types
  // ("string", "int", ...). The default fails.
  virtual Value convertToType(std::string_view type_name) const;
  // Field access for `obj.name` and has(obj.name): found and value, or an
  // error Value. The default has no fields.
  virtual Value field(std::string_view name) const;
  virtual bool hasField(std::string_view name) const;
  // Text for messages and debugging.
  virtual std::string debugString() const;
};

struct ListData;
struct MapData;

enum class Kind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kList,
  kMap,
  kTimestamp,
  kDuration,
  kType,
  kObject,
  kError,
  kUnknown,
};

// Names as the type() function and messages give them.
std::string_view KindName(Kind k);

class Value {
 public:
  Value() : kind_(Kind::kNull) {}
  ~Value() { release(); }
  Value(const Value& o) { copyFrom(o); }
  Value(Value&& o) noexcept { moveFrom(o); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      moveFrom(o);
    }
    return *this;
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v(Kind::kBool);
    v.u_.b = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v(Kind::kInt);
    v.u_.i = i;
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v(Kind::kUint);
    v.u_.u = u;
    return v;
  }
  static Value Double(double d) {
    Value v(Kind::kDouble);
    v.u_.d = d;
    return v;
  }
  // Owned copies of the text.
  static Value String(std::string_view s) { return text(Kind::kString, s); }
  static Value String(std::string&& s) { return text(Kind::kString, std::move(s)); }
  static Value String(const char* s) { return text(Kind::kString, std::string_view(s)); }
  static Value Bytes(std::string_view s) { return text(Kind::kBytes, s); }
  static Value Bytes(std::string&& s) { return text(Kind::kBytes, std::move(s)); }
  // Views of text that must outlive every use of the value.
  static Value BorrowedString(std::string_view s) { return borrowed(Kind::kString, s); }
  static Value BorrowedBytes(std::string_view s) { return borrowed(Kind::kBytes, s); }
  static Value List(std::vector<Value> items);
  // Entries with duplicate keys are refused by the callers that build maps
  // from source; here a later duplicate is dropped.
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  // Seconds and nanoseconds (0..999999999) since 1970-01-01 UTC.
  static Value Timestamp(int64_t seconds, int32_t nanos) {
    Value v(Kind::kTimestamp);
    v.u_.t = {seconds, nanos};
    return v;
  }
  // Seconds and nanoseconds of the same sign.
  static Value Duration(int64_t seconds, int32_t nanos) {
    Value v(Kind::kDuration);
    v.u_.t = {seconds, nanos};
    return v;
  }
  static Value Type(std::string_view name) { return text(Kind::kType, name); }
  // An object value sharing ownership of obj (heap-allocated; deleted with
  // its last reference).
  static Value Object(const ObjectValue* obj);
  // An object value that does not own obj: obj must outlive every use of
  // the value (an activation's per-request object on the stack, say).
  static Value BorrowedObject(const ObjectValue* obj);
  static Value Error(lib::Error err);
  static Value ErrorText(std::string message) { return Error(lib::Error(std::move(message))); }
  // An undetermined value: the expression IDs whose values are missing.
  static Value Unknown(std::vector<int64_t> ids);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBool() const { return kind_ == Kind::kBool; }
  bool isInt() const { return kind_ == Kind::kInt; }
  bool isUint() const { return kind_ == Kind::kUint; }
  bool isDouble() const { return kind_ == Kind::kDouble; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isBytes() const { return kind_ == Kind::kBytes; }
  bool isList() const { return kind_ == Kind::kList; }
  bool isMap() const { return kind_ == Kind::kMap; }
  bool isTimestamp() const { return kind_ == Kind::kTimestamp; }
  bool isDuration() const { return kind_ == Kind::kDuration; }
  bool isType() const { return kind_ == Kind::kType; }
  bool isObject() const { return kind_ == Kind::kObject; }
  bool isError() const { return kind_ == Kind::kError; }
  bool isUnknown() const { return kind_ == Kind::kUnknown; }
  // An error or an unknown: what function calls pass through unchanged.
  bool isErrorOrUnknown() const { return kind_ == Kind::kError || kind_ == Kind::kUnknown; }

  bool boolValue() const { return u_.b; }
  int64_t intValue() const { return u_.i; }
  uint64_t uintValue() const { return u_.u; }
  double doubleValue() const { return u_.d; }
  // Text of a string, bytes or type value. For inline text the view points
  // into this Value: keep the Value alive and in place while using it.
  std::string_view str() const {
    return small_ != kNotSmall ? std::string_view(u_.small, small_) : std::string_view(u_.sv.data, u_.sv.size);
  }
  int64_t seconds() const { return u_.t.sec; }
  int32_t nanos() const { return u_.t.nanos; }
  const std::vector<Value>& list() const;
  const MapData& map() const;
  const ObjectValue* object() const { return u_.obj; }
  template <class T>
  const T* objectAs() const {
    return kind_ == Kind::kObject ? dynamic_cast<const T*>(object()) : nullptr;
  }
  const lib::Error& error() const;
  const std::vector<int64_t>& unknownIds() const;

  // The runtime type name: "int", "list", "map", the object type name, ...
  std::string_view typeName() const;
  // Source-like text for messages ("'a'", "[1, 2]", "timestamp(...)").
  std::string debugString() const;
  // The same, cut after about max bytes (ending in "..."); costs O(max)
  // whatever the size of the value, so messages about big values stay cheap.
  std::string debugString(size_t max) const;

  // Changes a list value in place when this Value holds the only reference;
  // otherwise copies first. Used by comprehensions to append without
  // quadratic copying.
  std::vector<Value>& mutableList();

 private:
  friend struct MapData;
  static constexpr uint8_t kNotSmall = 0xff;
  static constexpr size_t kSmallMax = 16;
  explicit Value(Kind k) : kind_(k) {}
  static Value text(Kind k, std::string_view s);
  static Value text(Kind k, std::string&& s);
  static Value borrowed(Kind k, std::string_view s);
  void release() {
    if (ref_) ref_->unref();
  }
  void copyFrom(const Value& o) {
    kind_ = o.kind_;
    small_ = o.small_;
    u_ = o.u_;
    ref_ = o.ref_;
    if (ref_) ref_->ref();
  }
  void moveFrom(Value& o) {
    kind_ = o.kind_;
    small_ = o.small_;
    u_ = o.u_;
    ref_ = o.ref_;
    o.ref_ = nullptr;
    o.kind_ = Kind::kNull;
    o.small_ = kNotSmall;
  }

  Kind kind_;
  uint8_t small_ = kNotSmall;  // length of inline text, or kNotSmall
  union U {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    struct {
      int64_t sec;
      int32_t nanos;
    } t;
    struct {
      const char* data;
      size_t size;
    } sv;
    char small[kSmallMax];
    const ObjectValue* obj;
  } u_{};
  const RefCounted* ref_ = nullptr;
};

struct ListData final : RefCounted {
  std::vector<Value> items;
};

// Map entries in insertion order with a hash index for larger maps. Keys are
// bool, int, uint, string (and double for lookups only): numeric keys
// that are equal as numbers find each other (1, 1u and 1.0).
struct MapData final : RefCounted {
  std::vector<std::pair<Value, Value>> entries;
  // Index of the entry with this key, or -1.
  ptrdiff_t find(const Value& key) const;

 private:
  friend class Value;
  void buildIndex();
  std::vector<uint32_t> buckets_;  // entry index + 1, 0 for empty; open addressing
};

// Error values: also builds "no such overload" and friends.
Value NoSuchOverload(std::string_view function);
Value NoSuchKey(const Value& key);

// Hash of a key value consistent with heterogeneous numeric equality.
uint64_t KeyHash(const Value& key);

// Language equality: a bool Value, or an error/unknown Value when an
// operand is one (the first of them) or an object's equality fails.
// Numbers compare across int, uint and double; lists and maps element-wise;
// different kinds are unequal.
Value Equal(const Value& a, const Value& b);
// The same, adding to *work the effort spent (elements visited, and a unit
// per 64 bytes of text compared) so that callers can charge it to an
// evaluation's cost.
Value Equal(const Value& a, const Value& b, uint64_t* work);
// Plain bool form for callers that have no error to report (map keys, list
// membership of non-object values).
bool EqualBool(const Value& a, const Value& b);

}  // namespace ferni::lib::cel
