// The value of a placeholder. Providers return typed values (texts, bytes,
// numbers, times, durations, errors, or objects that render themselves); the
// text form is decided only when a value is substituted into a string
// (ToString), so that consumers wanting the typed value (templates,
// expressions) get it from Get.
//
// Texts, numbers, times and durations are held inline: building one costs no
// allocation beyond the text itself (none for short texts), and a borrowed
// text (View) costs none at all.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni {

// A value that renders itself: the text of its String operation when it has
// one, otherwise its verbose form (records with member names, lists in
// square brackets, maps as map[key:value]).
class PlaceholderObject {
 public:
  virtual ~PlaceholderObject() = default;
  virtual void AppendText(std::string& out) const = 0;
};

namespace placeholder_detail {
template <class T>
concept PlainInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                       !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                       !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;
template <class T>
concept CharLike = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
                   std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t> ||
                   std::is_same_v<T, wchar_t>;

// Holds any printable value as an object (PlaceholderValue::Of).
template <class T>
class ObjectHolder final : public PlaceholderObject {
 public:
  explicit ObjectHolder(T v) : value(std::move(v)) {}
  void AppendText(std::string& out) const override {
    if constexpr (lib::fmt_detail::HasString<T>::value) {
      out += value.String();
    } else {
      lib::FmtSpec spec;
      spec.plusV = true;
      lib::FormatOne(out, value, spec);
    }
  }
  T value;
};
}  // namespace placeholder_detail

class PlaceholderValue {
 public:
  enum class Kind : uint8_t {
    kNull,
    kString,    // text
    kBytes,     // a byte string
    kByte,      // one byte, rendered as the character of that code point
    kRunes,     // a list of code points, rendered as their UTF-8 text
    kBool,
    kInt,       // any signed integer width
    kUint,      // any unsigned integer width
    kFloat64,
    kFloat32,
    kTime,
    kDuration,
    kError,
    kObject,
  };

  // No value (null).
  PlaceholderValue() = default;
  PlaceholderValue(std::nullptr_t) {}
  // Text, owned by the value.
  PlaceholderValue(std::string s) : kind_(Kind::kString), data_(std::move(s)) {}
  PlaceholderValue(std::string_view s) : kind_(Kind::kString), data_(std::string(s)) {}
  PlaceholderValue(const char* s) : kind_(Kind::kString), data_(std::string(s)) {}
  // A pointer is not a boolean: say what it stands for.
  template <class T>
  PlaceholderValue(T*) = delete;
  // A character is not a number: use Byte, or cast to int.
  template <placeholder_detail::CharLike T>
  PlaceholderValue(T) = delete;

  PlaceholderValue(bool b) : kind_(Kind::kBool), data_(b) {}
  template <placeholder_detail::PlainInteger T>
  PlaceholderValue(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      data_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      data_ = static_cast<uint64_t>(v);
    }
  }
  PlaceholderValue(double v) : kind_(Kind::kFloat64), data_(v) {}
  PlaceholderValue(float v) : kind_(Kind::kFloat32), data_(v) {}
  PlaceholderValue(const lib::Time& t) : kind_(Kind::kTime), data_(TimeValue{t, kNoMonotonic}) {}
  PlaceholderValue(lib::Duration d) : kind_(Kind::kDuration), data_(d) {}
  // An error; the empty (success) error is no value.
  PlaceholderValue(lib::Error e) {
    if (e) {
      kind_ = Kind::kError;
      data_ = std::move(e);
    }
  }
  // An object; nullptr is no value.
  PlaceholderValue(std::shared_ptr<const PlaceholderObject> o) {
    if (o) {
      kind_ = Kind::kObject;
      data_ = std::move(o);
    }
  }

  // Text borrowed from its owner (a request's header, say): no copy. The
  // owner must outlive the value; ToOwned makes a value that keeps its own.
  static PlaceholderValue View(std::string_view s) { return PlaceholderValue(Kind::kString, s); }
  static PlaceholderValue Bytes(std::string_view b) { return PlaceholderValue(Kind::kBytes, std::string(b)); }
  static PlaceholderValue BytesView(std::string_view b) { return PlaceholderValue(Kind::kBytes, b); }
  static PlaceholderValue Byte(uint8_t b);
  static PlaceholderValue Runes(std::u32string r);
  // A time with its monotonic clock reading (nanoseconds), which its text
  // form shows as a last field.
  static PlaceholderValue TimeWithMonotonic(const lib::Time& t, int64_t monotonic_ns);
  // Any other value: rendered by its String operation when it has one, else
  // in the verbose form of the formatter; As<T> gives it back.
  template <class T>
  static PlaceholderValue Of(T v) {
    return PlaceholderValue(std::shared_ptr<const PlaceholderObject>(
        std::make_shared<const placeholder_detail::ObjectHolder<T>>(std::move(v))));
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Typed access; calling one for another kind is a programming error and
  // aborts.
  std::string_view text() const;  // kString and kBytes
  uint8_t byte() const;
  const std::u32string& runes() const;
  bool boolean() const;
  int64_t int64() const;
  uint64_t uint64() const;
  double float64() const;  // kFloat64 and kFloat32
  const lib::Time& time() const;
  std::optional<int64_t> monotonic() const;  // kTime: the reading, if any
  lib::Duration duration() const;
  const lib::Error& error() const;
  const PlaceholderObject& object() const;
  // The value given to Of<T>, or nullptr when this is not one.
  template <class T>
  const T* As() const {
    if (kind_ != Kind::kObject) return nullptr;
    auto* holder = dynamic_cast<const placeholder_detail::ObjectHolder<T>*>(&object());
    return holder ? &holder->value : nullptr;
  }

  // Whether a text or byte string is borrowed (View, BytesView).
  bool IsBorrowed() const { return std::holds_alternative<std::string_view>(data_); }
  // The same value, owning its bytes.
  PlaceholderValue ToOwned() const&;
  PlaceholderValue ToOwned() &&;

  // The text form (ToString), so that the formatter prints values too.
  std::string String() const;

 private:
  static constexpr int64_t kNoMonotonic = INT64_MIN;
  struct TimeValue {
    lib::Time time;
    int64_t monotonic = kNoMonotonic;
  };
  struct ByteValue {
    uint8_t b;
  };
  using Data = std::variant<std::monostate, std::string, std::string_view, ByteValue, std::u32string, bool, int64_t,
                            uint64_t, double, float, TimeValue, lib::Duration, lib::Error,
                            std::shared_ptr<const PlaceholderObject>>;

  template <class V>
  PlaceholderValue(Kind kind, V&& v) : kind_(kind), data_(std::forward<V>(v)) {}

  template <class T>
  const T& get() const;

  Kind kind_ = Kind::kNull;
  Data data_;
};

// The text form of a value: empty for null; texts and byte strings as they
// are; a byte as the UTF-8 text of that code point; code points as their
// UTF-8 text; "true"/"false"; integers in decimal; floats in the shortest
// decimal form that reads back the same, never with an exponent; times,
// durations and objects by their own text form; errors by their message.
std::string ToString(const PlaceholderValue& v);
// The same, appended to out.
void AppendToString(std::string& out, const PlaceholderValue& v);

}  // namespace ferni
