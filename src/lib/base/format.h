// printf-style formatting with the verbs our messages use:
//   %s %d %v %+v %#v %q %x %X %o %b %c %t %f %e %g %p %T %w %%
// with flags (+ - # space 0), width and precision. %v picks a value's natural
// text form; %w formats an error like %v and, in Errorf, keeps it as the cause.
// Misuse never crashes: a missing argument prints "%!d(MISSING)", a verb that
// does not fit prints "%!d(string=x)", extra arguments "%!(EXTRA int=1)".
//
// A type becomes printable by any of:
//   - an ADL function  void FormatValue(std::string& out, const T& v, const ferni::lib::FmtSpec& spec)
//   - a member         std::string String() const
// and may name itself for %T through an ADL function  std::string_view FmtTypeName(const T*).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+': sign always
  bool sharp = false;  // '#': alternate form
  bool plusV = false;  // %+v: member names of records
  bool sharpV = false; // %#v: detailed form with type names
  bool minus = false;  // '-': pad on the right
  bool space = false;  // ' ': leave a space for elided sign
  bool zero = false;   // '0': pad with zeros after the sign
  int width = -1;
  int precision = -1;
};

// Appends `s` padded to spec.width (spaces, on the side spec.minus chooses).
void FmtPad(std::string& out, std::string_view s, const FmtSpec& spec);
// Appends "%!<verb>(<type>=<value>)" for a verb that does not fit the value.
void FmtBadVerb(std::string& out, const FmtSpec& spec, std::string_view type_name, std::string_view value);

void FormatString(std::string& out, std::string_view s, const FmtSpec& spec);
void FormatInt(std::string& out, int64_t v, const FmtSpec& spec, std::string_view type_name);
void FormatUint(std::string& out, uint64_t v, const FmtSpec& spec, std::string_view type_name);
void FormatFloatVerb(std::string& out, double v, int bits, const FmtSpec& spec, std::string_view type_name);
void FormatBool(std::string& out, bool v, const FmtSpec& spec);
void FormatBytes(std::string& out, std::span<const uint8_t> v, const FmtSpec& spec);
void FormatPointer(std::string& out, const void* p, const FmtSpec& spec, std::string_view type_name);
void FormatErrorValue(std::string& out, const Error& e, const FmtSpec& spec);

std::string DemangledTypeName(const std::type_info& ti);

namespace fmt_detail {

template <class T, class = void>
struct HasAdlFormat : std::false_type {};
template <class T>
struct HasAdlFormat<T, std::void_t<decltype(FormatValue(std::declval<std::string&>(), std::declval<const T&>(),
                                                        std::declval<const FmtSpec&>()))>> : std::true_type {};

template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::string(std::declval<const T&>().String()))>> : std::true_type {};

template <class T, class = void>
struct HasAdlTypeName : std::false_type {};
template <class T>
struct HasAdlTypeName<T, std::void_t<decltype(std::string_view(FmtTypeName(static_cast<const T*>(nullptr))))>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace fmt_detail

// The name %T prints for T.
template <class T>
std::string TypeNameOf() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (fmt_detail::HasAdlTypeName<U>::value) {
    return std::string(FmtTypeName(static_cast<const U*>(nullptr)));
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                       (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)) {
    return "string";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else {
    return DemangledTypeName(typeid(U));
  }
}

// Formats one value under one spec (the verb included).
template <class T>
void FormatOne(std::string& out, const T& v, const FmtSpec& spec) {
  using U = std::remove_cv_t<T>;
  if constexpr (fmt_detail::HasAdlFormat<U>::value) {
    FormatValue(out, v, spec);
  } else if constexpr (std::is_same_v<U, Error>) {
    FormatErrorValue(out, v, spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    FormatBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 'v' || spec.verb == 's') FormatString(out, std::string_view(&v, 1), spec);
    else FormatInt(out, static_cast<unsigned char>(v), spec, "uint8");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FormatInt(out, v, spec, TypeNameOf<U>());
  } else if constexpr (std::is_integral_v<U>) {
    FormatUint(out, v, spec, TypeNameOf<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    FormatFloatVerb(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64, spec, TypeNameOf<U>());
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    FormatString(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, std::span<const uint8_t>>) {
    FormatBytes(out, std::span<const uint8_t>(v.data(), v.size()), spec);
  } else if constexpr (fmt_detail::HasString<U>::value) {
    FormatString(out, v.String(), spec);
  } else if constexpr (fmt_detail::IsOptional<U>::value) {
    if (v) FormatOne(out, *v, spec);
    else FmtPad(out, "<nil>", spec);
  } else if constexpr (fmt_detail::IsVector<U>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      FormatOne(out, e, spec);
    }
    out.push_back(']');
  } else if constexpr (fmt_detail::IsMap<U>::value) {
    // sorted by key, as "map[k:v k:v]"
    std::map<typename U::key_type, const typename U::mapped_type*> sorted;
    for (const auto& [k, val] : v) sorted.emplace(k, &val);
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : sorted) {
      if (!first) out.push_back(' ');
      first = false;
      FormatOne(out, k, spec);
      out.push_back(':');
      FormatOne(out, *val, spec);
    }
    out.push_back(']');
  } else if constexpr (std::is_pointer_v<U> || std::is_same_v<U, std::nullptr_t>) {
    FormatPointer(out, static_cast<const void*>(v), spec, TypeNameOf<U>());
  } else {
    static_assert(sizeof(U) == 0, "type is not printable: give it FormatValue or String()");
  }
}

// One argument, type-erased for the formatter.
struct FmtArg {
  const void* ptr;
  void (*format)(std::string& out, const void* ptr, const FmtSpec& spec);
  std::string (*type_name)();
  const Error* error;  // set when the argument is an Error (for %w)
};

template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  a.ptr = &v;
  a.format = [](std::string& out, const void* p, const FmtSpec& spec) {
    FormatOne(out, *static_cast<const T*>(p), spec);
  };
  a.type_name = &TypeNameOf<T>;
  if constexpr (std::is_same_v<std::remove_cv_t<T>, Error>) a.error = &v;
  else a.error = nullptr;
  return a;
}

// Appends the formatted text to `out`; when `wrapped` is given, the first %w
// argument's error is stored there.
void FormatInto(std::string& out, std::string_view format, std::span<const FmtArg> args, Error* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    FormatInto(out, format, {});
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    FormatInto(out, format, a);
  }
  return out;
}

// An error whose message is the formatted text; a %w argument becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  Error cause;
  if constexpr (sizeof...(Args) == 0) {
    FormatInto(out, format, {}, &cause);
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    FormatInto(out, format, a, &cause);
  }
  return cause ? Error::Wrap(std::move(out), std::move(cause)) : Error(std::move(out));
}

}  // namespace ferni::lib
