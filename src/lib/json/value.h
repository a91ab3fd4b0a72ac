// The generic JSON value: null, bool, number, string, array or object.
// Objects keep their members in source order and hold each name once (when a
// document repeats a name, the last value wins, kept at the first position).
// Numbers keep their source text next to their value, so a document can be
// written back without touching its numbers. A parsed value also knows where
// its text was in the parsed input (span()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/format.h"

namespace ferni::lib::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "bool", "number", "string", "array", "object"
std::string_view KindName(Kind k);

// A JSON number: its source text (when it came from text) and the value in
// each representation that holds it exactly (integers) or at all (double).
// A literal beyond the range of a double keeps its text only.
class Number {
 public:
  Number() : Number(int64_t{0}) {}
  explicit Number(int64_t v);
  explicit Number(uint64_t v);
  // A finite double; NaN and infinities are refused when written.
  explicit Number(double v);
  // From a validated number literal; the text is kept unless keep_text is false.
  static Number FromLiteral(std::string_view literal, bool keep_text = true);

  // The source text, empty when the number was made from a value (or its text
  // was dropped).
  std::string_view text() const { return text_; }
  std::optional<double> toDouble() const;
  std::optional<int64_t> toInt64() const;
  std::optional<uint64_t> toUint64() const;
  // Drops the text and the integer forms: the number becomes its double, as
  // it would be written back after a round trip through a double. A number
  // without a double value (beyond its range) is left as it is.
  void reduceToDouble();

  // Appends the number as JSON: its text when kept, else its value in the
  // shortest form that reads back the same. False (nothing appended) for a
  // NaN or an infinity.
  bool appendJSON(std::string& out) const;
  // Appends the default text form (%v): integers made in code as integers,
  // everything else as its double (text only beyond the double range).
  void format(std::string& out, const FmtSpec& spec) const;

  // Same value (integers exactly, otherwise as doubles, otherwise by text).
  bool operator==(const Number& o) const;

 private:
  enum : uint8_t { kHasInt64 = 1, kHasUint64 = 2, kHasDouble = 4 };
  std::string text_;
  double d_ = 0;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  uint8_t flags_ = 0;
};

class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  // Where a parsed value's text lies in the parsed input.
  struct Span {
    size_t offset = 0;
    size_t length = std::string_view::npos;  // npos: not parsed from text
    bool known() const { return length != std::string_view::npos; }
  };

  // (Defined after Member, which they need complete.)
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b);
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v);
  Value(double v);
  Value(Number n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  static Value MakeArray();
  static Value MakeObject();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isBool() const { return kind() == Kind::kBool; }
  bool isNumber() const { return kind() == Kind::kNumber; }
  bool isString() const { return kind() == Kind::kString; }
  bool isArray() const { return kind() == Kind::kArray; }
  bool isObject() const { return kind() == Kind::kObject; }

  // Typed access; asking for the wrong kind aborts (a programming error).
  bool boolean() const { return get<bool>(Kind::kBool); }
  const Number& number() const { return get<Number>(Kind::kNumber); }
  Number& number() { return get<Number>(Kind::kNumber); }
  const std::string& string() const { return get<std::string>(Kind::kString); }
  std::string& string() { return get<std::string>(Kind::kString); }
  const Array& array() const { return get<Array>(Kind::kArray); }
  Array& array() { return get<Array>(Kind::kArray); }
  const Object& object() const { return get<Object>(Kind::kObject); }
  Object& object() { return get<Object>(Kind::kObject); }

  // Object members. find gives nullptr when the member is absent or this is
  // not an object; the others need an object.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Replaces the value of an existing member in place, or appends a member.
  Value& set(std::string_view name, Value v);
  // Inserts a member before position `index` (clamped); an existing member of
  // that name is replaced and stays where it is.
  Value& insert(size_t index, std::string_view name, Value v);
  // Removes a member and gives its value, or nothing when absent.
  std::optional<Value> take(std::string_view name);
  bool remove(std::string_view name);

  // Array elements; index must be in range (insertAt allows size()).
  void push(Value v);
  void insertAt(size_t index, Value v);
  void removeAt(size_t index);

  // Number of elements or members (0 for other kinds).
  size_t size() const;

  // The value's text in the input it was parsed from, byte for byte. Edits do
  // not update spans: they describe the text as parsed.
  Span span() const { return span_; }
  void setSpan(Span s) { span_ = s; }
  std::string_view sourceIn(std::string_view parsed_text) const {
    return span_.known() ? parsed_text.substr(span_.offset, span_.length) : std::string_view{};
  }

  // Structural equality; objects compare member by member in order.
  bool operator==(const Value& o) const;

 private:
  template <class T>
  const T& get(Kind k) const {
    if (const T* p = std::get_if<T>(&data_)) return *p;
    wrongKind(k);
  }
  template <class T>
  T& get(Kind k) {
    if (T* p = std::get_if<T>(&data_)) return *p;
    wrongKind(k);
  }
  [[noreturn]] void wrongKind(Kind wanted) const;
  [[noreturn]] void wrongIndex(size_t index) const;

  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  Span span_;
};

struct Value::Member {
  std::string name;
  Value value;
  bool operator==(const Member& o) const { return name == o.name && value == o.value; }
};

// Defined here, where Member is complete.
inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : data_(b) {}
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int>>
Value::Value(T v)
    : data_(std::is_signed_v<T> ? Number(static_cast<int64_t>(v)) : Number(static_cast<uint64_t>(v))) {}
inline Value::Value(double v) : data_(Number(v)) {}
inline Value::Value(Number n) : data_(std::move(n)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline bool Value::operator==(const Value& o) const { return data_ == o.data_; }
inline Value Value::MakeArray() { return Value(Array{}); }
inline Value Value::MakeObject() { return Value(Object{}); }
inline void Value::push(Value v) { array().push_back(std::move(v)); }
inline bool Value::remove(std::string_view name) { return take(name).has_value(); }

// Walks a value by path: each step names an object member or, for an array,
// a decimal index written canonically ("0", "12"). nullptr when a step does
// not exist.
const Value* FindPath(const Value& root, std::span<const std::string_view> path);
Value* FindPath(Value& root, std::span<const std::string_view> path);

// Removes every member called `name` from every object in the tree, calling
// found(path, removed value) for each before it goes. path is base_path
// followed by "/<member or index>" for every step down to the object holding
// the member.
void RemoveMembersNamed(Value& root, std::string_view name, std::string_view base_path,
                        const std::function<void(std::string_view path, Value removed)>& found);

// Default text form for %v: objects as map[k:v ...] with sorted names, arrays
// as [a b], strings bare, null as <nil>, parsed numbers as doubles.
void FormatValue(std::string& out, const Value& v, const FmtSpec& spec);

}  // namespace ferni::lib::json
