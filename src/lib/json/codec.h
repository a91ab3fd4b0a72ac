// kTypeOps<T>: the decode/encode/empty/reset/name operations of each type a
// record field may have. Supported:
//   bool, every integer type (range-checked), float, double, std::string,
//   std::vector<T>, std::map<std::string, T>, std::unordered_map<std::string, T>,
//   std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T> (null <-> empty),
//   records declared with FERNI_JSON_FIELDS, RawJSON, Value,
//   and any type with its own hooks (members, or free functions found by
//   argument-dependent lookup, which suits enums):
//     Error UnmarshalJSON(std::string_view raw)        / Error UnmarshalJSON(std::string_view raw, T&)
//     void MarshalJSON(std::string& out) const         / void MarshalJSON(std::string& out, const T&)
//     bool IsEmptyJSON() const (optional, omitempty)   / bool IsEmptyJSON(const T&)
// A hook receives the value's raw text, null included, and must append valid,
// compact JSON.
//
// JSON null leaves scalars, records and custom types unchanged (custom hooks
// see it), empties containers, optionals and pointers, and makes a Value null.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/json/decoder.h"
#include "lib/json/encode.h"
#include "lib/json/raw_json.h"
#include "lib/json/record_desc.h"
#include "lib/json/type_ops.h"
#include "lib/json/value.h"

namespace ferni::lib::json {

// Appends a record's members in declared order (omitempty honoured).
Error EncodeRecord(std::string& out, const RecordDesc& record, const void* value);
// Appends raw JSON compacted; empty raw JSON is null.
Error EncodeRaw(std::string& out, const RawJSON& raw);
// Parses an integer literal of the given width; false when it is not an
// integer literal or does not fit.
bool ParseIntLiteral(std::string_view literal, int bits, int64_t& out);
bool ParseUintLiteral(std::string_view literal, int bits, uint64_t& out);

namespace detail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(FerniJsonRecord(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T, class = void>
struct HasMemberUnmarshal : std::false_type {};
template <class T>
struct HasMemberUnmarshal<T, std::void_t<decltype(Error(std::declval<T&>().UnmarshalJSON(std::string_view())))>>
    : std::true_type {};
template <class T, class = void>
struct HasFreeUnmarshal : std::false_type {};
template <class T>
struct HasFreeUnmarshal<T, std::void_t<decltype(Error(UnmarshalJSON(std::string_view(), std::declval<T&>())))>>
    : std::true_type {};

template <class T, class = void>
struct HasMemberMarshal : std::false_type {};
template <class T>
struct HasMemberMarshal<T, std::void_t<decltype(std::declval<const T&>().MarshalJSON(std::declval<std::string&>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasFreeMarshal : std::false_type {};
template <class T>
struct HasFreeMarshal<T, std::void_t<decltype(MarshalJSON(std::declval<std::string&>(), std::declval<const T&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasMemberIsEmpty : std::false_type {};
template <class T>
struct HasMemberIsEmpty<T, std::void_t<decltype(bool(std::declval<const T&>().IsEmptyJSON()))>> : std::true_type {};
template <class T, class = void>
struct HasFreeIsEmpty : std::false_type {};
template <class T>
struct HasFreeIsEmpty<T, std::void_t<decltype(bool(IsEmptyJSON(std::declval<const T&>())))>> : std::true_type {};

template <class T>
struct VectorOf : std::false_type {};
template <class E, class A>
struct VectorOf<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct StringMapOf : std::false_type {};
template <class V, class C, class A>
struct StringMapOf<std::map<std::string, V, C, A>> : std::true_type {
  using Elem = V;
  // Byte order already, unless the map brings its own order.
  static constexpr bool kSorted = std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>;
};
template <class V, class H, class E, class A>
struct StringMapOf<std::unordered_map<std::string, V, H, E, A>> : std::true_type {
  using Elem = V;
  static constexpr bool kSorted = false;
};
template <class T>
struct NullableOf : std::false_type {};
template <class E>
struct NullableOf<std::optional<E>> : std::true_type {
  using Elem = E;
  static void make(std::optional<E>& v) { v.emplace(); }
};
template <class E>
struct NullableOf<std::unique_ptr<E>> : std::true_type {
  using Elem = E;
  static void make(std::unique_ptr<E>& v) { v = std::make_unique<E>(); }
};
template <class E>
struct NullableOf<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
  static void make(std::shared_ptr<E>& v) { v = std::make_shared<E>(); }
};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
void AppendTypeName(std::string& out);

template <class T>
Error DecodeAny(Decoder& d, T& v);
template <class T>
Error EncodeAny(std::string& out, const T& v);

template <class T>
bool IsEmptyAny(const T& v) {
  if constexpr (HasMemberIsEmpty<T>::value) {
    return v.IsEmptyJSON();
  } else if constexpr (HasFreeIsEmpty<T>::value) {
    return IsEmptyJSON(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJSON> || VectorOf<T>::value ||
                       StringMapOf<T>::value) {
    return v.empty();
  } else if constexpr (NullableOf<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull();
  } else {
    return false;  // records and custom types without IsEmptyJSON are never empty
  }
}

template <class T>
Error DecodeErased(Decoder& d, void* v) {
  return DecodeAny(d, *static_cast<T*>(v));
}
template <class T>
Error EncodeErased(std::string& out, const void* v) {
  return EncodeAny(out, *static_cast<const T*>(v));
}
template <class T>
bool IsEmptyErased(const void* v) {
  return IsEmptyAny(*static_cast<const T*>(v));
}
template <class T>
void ResetErased(void* v) {
  *static_cast<T*>(v) = T{};
}

template <class T>
struct OptionalOf : std::false_type {};
template <class E>
struct OptionalOf<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <class T>
void* PresentErased(void* v) {
  if constexpr (OptionalOf<T>::value) {
    auto& opt = *static_cast<T*>(v);
    return opt ? &*opt : nullptr;
  } else {
    return v;
  }
}

template <class T>
constexpr FieldShape ShapeOf() {
  if constexpr (OptionalOf<T>::value) return ShapeOf<typename OptionalOf<T>::Elem>();
  else if constexpr (std::is_same_v<T, RawJSON>) return FieldShape::kRaw;
  else if constexpr (std::is_same_v<T, std::vector<RawJSON>>) return FieldShape::kRawList;
  else if constexpr (std::is_same_v<T, std::vector<std::vector<RawJSON>>>) return FieldShape::kRawListList;
  else if constexpr (std::is_same_v<T, RawJSONMap>) return FieldShape::kRawMap;
  else if constexpr (std::is_same_v<T, std::vector<RawJSONMap>>) return FieldShape::kRawMapList;
  else if constexpr (StringMapOf<T>::value) return FieldShape::kOtherMap;
  else return FieldShape::kOther;
}

}  // namespace detail

template <class T>
inline constexpr TypeOps kTypeOps{&detail::DecodeErased<T>, &detail::EncodeErased<T>, &detail::IsEmptyErased<T>,
                                  &detail::ResetErased<T>,  &detail::AppendTypeName<T>, detail::ShapeOf<T>(),
                                  &detail::PresentErased<T>};

// The field table of a record type T.
template <class T>
const RecordDesc& RecordOf() {
  return FerniJsonRecord(static_cast<const T*>(nullptr));
}

template <class V>
V* FieldDesc::get(void* record) const {
  return ops_ == &kTypeOps<V> ? static_cast<V*>(address(record)) : nullptr;
}
template <class V>
const V* FieldDesc::get(const void* record) const {
  return ops_ == &kTypeOps<V> ? static_cast<const V*>(address(record)) : nullptr;
}

namespace detail {

template <class T>
void AppendTypeName(std::string& out) {
  if constexpr (IsRecord<T>::value) {
    out += FerniJsonRecord(static_cast<const T*>(nullptr)).name();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out += "json.RawJSON";
  } else if constexpr (std::is_same_v<T, Value>) {
    out += "json.Value";
  } else if constexpr (VectorOf<T>::value) {
    out += "[]";
    AppendTypeName<typename VectorOf<T>::Elem>(out);
  } else if constexpr (StringMapOf<T>::value) {
    out += "map[string]";
    AppendTypeName<typename StringMapOf<T>::Elem>(out);
  } else if constexpr (NullableOf<T>::value) {
    out += "*";
    AppendTypeName<typename NullableOf<T>::Elem>(out);
  } else {
    out += TypeNameOf<T>();
  }
}

template <class T>
Error DecodeAny(Decoder& d, T& v) {
  if constexpr (HasMemberUnmarshal<T>::value) {
    return v.UnmarshalJSON(d.raw());
  } else if constexpr (HasFreeUnmarshal<T>::value) {
    return UnmarshalJSON(d.raw(), v);
  } else if constexpr (IsRecord<T>::value) {
    return d.decodeRecord(FerniJsonRecord(static_cast<const T*>(nullptr)), &v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    v = RawJSON(d.raw());
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    return d.decodeValue(v);
  } else if constexpr (NullableOf<T>::value) {
    if (d.consumeNull()) {
      v = T{};
      return {};
    }
    if (!v) NullableOf<T>::make(v);
    return DecodeAny(d, *v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (d.consumeNull()) return {};
    char c = d.peek();
    if (c != 't' && c != 'f') return d.mismatch(kTypeOps<T>);
    v = d.cursor().readLiteral() == 't';
    return {};
  } else if constexpr (kIsInteger<T>) {
    if (d.consumeNull()) return {};
    char c = d.peek();
    if (c != '-' && (c < '0' || c > '9')) return d.mismatch(kTypeOps<T>);
    std::string_view lit = d.cursor().readNumber();
    if constexpr (std::is_signed_v<T>) {
      int64_t n;
      if (!ParseIntLiteral(lit, sizeof(T) * 8, n)) return d.numberMismatch(lit, kTypeOps<T>);
      v = static_cast<T>(n);
    } else {
      uint64_t n;
      if (!ParseUintLiteral(lit, sizeof(T) * 8, n)) return d.numberMismatch(lit, kTypeOps<T>);
      v = static_cast<T>(n);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (d.consumeNull()) return {};
    char c = d.peek();
    if (c != '-' && (c < '0' || c > '9')) return d.mismatch(kTypeOps<T>);
    std::string_view lit = d.cursor().readNumber();
    Result<double> n = ParseFloat(lit, sizeof(T) == 4 ? 32 : 64);
    if (!n.ok()) return d.numberMismatch(lit, kTypeOps<T>);
    v = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (d.consumeNull()) return {};
    if (d.peek() != '"') return d.mismatch(kTypeOps<T>);
    v.clear();
    d.cursor().readString(v);
    return {};
  } else if constexpr (VectorOf<T>::value) {
    if (d.consumeNull()) {
      v.clear();
      return {};
    }
    using E = typename VectorOf<T>::Elem;
    T items;
    Error err = d.forEachElement(kTypeOps<T>, [&]() -> Error {
      E item{};
      if (Error e = DecodeAny(d, item)) return e;
      items.push_back(std::move(item));
      return {};
    });
    if (!err) v = std::move(items);
    return err;
  } else if constexpr (StringMapOf<T>::value) {
    if (d.consumeNull()) {
      v.clear();
      return {};
    }
    using E = typename StringMapOf<T>::Elem;
    return d.forEachMember(kTypeOps<T>, [&](std::string name) -> Error {
      E item{};
      if (Error e = DecodeAny(d, item)) return e;
      v.insert_or_assign(std::move(name), std::move(item));
      return {};
    });
  } else {
    static_assert(sizeof(T) == 0, "type cannot be decoded from JSON: declare its fields or give it UnmarshalJSON");
  }
}

template <class T>
Error EncodeAny(std::string& out, const T& v) {
  if constexpr (HasMemberMarshal<T>::value) {
    v.MarshalJSON(out);
    return {};
  } else if constexpr (HasFreeMarshal<T>::value) {
    MarshalJSON(out, v);
    return {};
  } else if constexpr (IsRecord<T>::value) {
    return EncodeRecord(out, FerniJsonRecord(static_cast<const T*>(nullptr)), &v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return EncodeRaw(out, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return AppendValue(out, v);
  } else if constexpr (NullableOf<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return EncodeAny(out, *v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return {};
  } else if constexpr (kIsInteger<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return UnsupportedFloatError(v);
    AppendJSONFloat(out, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
    return {};
  } else if constexpr (VectorOf<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (Error err = EncodeAny(out, static_cast<const typename VectorOf<T>::Elem&>(e))) return err;
    }
    out.push_back(']');
    return {};
  } else if constexpr (StringMapOf<T>::value) {
    using Entry = typename T::value_type;
    auto member = [&out](const Entry& e, bool first) -> Error {
      if (!first) out.push_back(',');
      AppendString(out, e.first);
      out.push_back(':');
      return EncodeAny(out, e.second);
    };
    out.push_back('{');
    if constexpr (StringMapOf<T>::kSorted) {
      bool first = true;
      for (const Entry& e : v) {
        if (Error err = member(e, first)) return err;
        first = false;
      }
    } else {
      std::vector<const Entry*> sorted;
      sorted.reserve(v.size());
      for (const Entry& e : v) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
      for (size_t i = 0; i < sorted.size(); ++i)
        if (Error err = member(*sorted[i], i == 0)) return err;
    }
    out.push_back('}');
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type cannot be encoded as JSON: declare its fields or give it MarshalJSON");
  }
}

}  // namespace detail
}  // namespace ferni::lib::json
