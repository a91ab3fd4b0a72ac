// Binding C++ records to JSON through a field table declared once per type:
//
//   struct Thing {
//     std::string name;
//     int64_t count = 0;
//     json::RawJSON handler;
//     json::RawJSONMap apps;
//   };
//   FERNI_JSON_FIELDS(Thing,
//     (name, "name", omitempty),
//     (count, "count"),
//     (handler, "handler", omitempty, module("http.handlers", "handler")),
//     (apps, "apps", omitempty, module("")));
//
// Write the declaration in the record's namespace, after the record (and
// after the declarations of records it contains). The members must be
// accessible there: public, or the function befriended with
//   friend const ::ferni::lib::json::RecordDesc& FerniJsonRecord(const Thing*);
// Field options: omitempty, module(namespace) and module(namespace, inline_key).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/codec.h"
#include "lib/json/raw_json.h"
#include "lib/json/record_desc.h"
#include "lib/json/value.h"

namespace ferni::lib::json {

// Decodes the first JSON value of `data` into `target`; bytes after it are not
// examined. An object member that a record does not declare fails with
// `json: unknown field "name"`; names match keys exactly first, then without
// regard to letter case. A syntax error reads "<message>, at offset <n>" with
// the syntax error as its cause; empty input gives ErrEOF(), input that ends
// inside the value ErrUnexpectedEOF(). Type errors read
//   json: cannot unmarshal string into field Thing.count of type int64
Error StrictUnmarshalJSON(std::string_view data, const TypeOps& type, void* target);
// The same for a record known by its field table only (an instance whose
// type is decided at run time).
Error StrictUnmarshalJSON(std::string_view data, const RecordDesc& record, void* target);
template <class T>
Error StrictUnmarshalJSON(std::string_view data, T& target) {
  return StrictUnmarshalJSON(data, kTypeOps<T>, &target);
}

// Decodes the whole of `data` (one value, white space around it allowed) into
// target; members that a record does not declare are skipped. Syntax errors
// are returned as they are ("unexpected end of JSON input" for empty or
// truncated input).
Error Unmarshal(std::string_view data, const TypeOps& type, void* target);
Error Unmarshal(std::string_view data, const RecordDesc& record, void* target);
template <class T>
Error Unmarshal(std::string_view data, T& target) {
  return Unmarshal(data, kTypeOps<T>, &target);
}

// Compact JSON: record members in declared order (omitempty honoured), maps
// with sorted names, <, > and & escaped. Fails on a NaN or infinite number
// and on a RawJSON that is not valid JSON.
template <class T>
Result<std::string> Marshal(const T& value) {
  std::string out;
  if (Error err = kTypeOps<T>.encode(out, &value)) return err;
  return out;
}
// Marshal, then Indent (encode.h) with prefix and indent.
Result<std::string> MarshalIndentText(std::string_view compact, std::string_view prefix, std::string_view indent);
template <class T>
Result<std::string> MarshalIndent(const T& value, std::string_view prefix, std::string_view indent) {
  Result<std::string> compact = Marshal(value);
  if (!compact.ok()) return compact.error();
  return MarshalIndentText(*compact, prefix, indent);
}

namespace detail {
template <class M>
FieldDesc MakeField(std::string_view member, std::string_view key, void* (*access)(void*), FieldOptions options) {
  return FieldDesc(member, key, access, &kTypeOps<M>, options);
}
}  // namespace detail

}  // namespace ferni::lib::json

// ---- the declaration macro ----

#define FERNI_JSON_FIELDS(Type, ...)                                                           \
  [[maybe_unused]] inline const ::ferni::lib::json::RecordDesc& FerniJsonRecord(const Type*) { \
    using FerniJsonSelf [[maybe_unused]] = Type;                                                              \
    static const ::ferni::lib::json::RecordDesc desc(                                          \
        #Type, {FERNI_JSON_DETAIL_FOR_EACH(FERNI_JSON_DETAIL_FIELD, __VA_ARGS__)});            \
    return desc;                                                                               \
  }

// (member, "key", options...) -> a FieldDesc followed by a comma.
#define FERNI_JSON_DETAIL_FIELD(spec) FERNI_JSON_DETAIL_FIELD_I spec
#define FERNI_JSON_DETAIL_FIELD_I(member, key, ...)                                             \
  ::ferni::lib::json::detail::MakeField<decltype(FerniJsonSelf::member)>(                       \
      #member, key, [](void* r) -> void* { return &static_cast<FerniJsonSelf*>(r)->member; }, \
      ::ferni::lib::json::FieldOptions{} __VA_OPT__(FERNI_JSON_DETAIL_OPTIONS(__VA_ARGS__))),

// Up to three options, each qualified into ferni::lib::json::field_options.
#define FERNI_JSON_DETAIL_OPTIONS(...) \
  FERNI_JSON_DETAIL_PICK(__VA_ARGS__, FERNI_JSON_DETAIL_OPT3, FERNI_JSON_DETAIL_OPT2, FERNI_JSON_DETAIL_OPT1, )(__VA_ARGS__)
#define FERNI_JSON_DETAIL_PICK(_1, _2, _3, N, ...) N
#define FERNI_JSON_DETAIL_OPT1(a) | ::ferni::lib::json::field_options::a
#define FERNI_JSON_DETAIL_OPT2(a, b) FERNI_JSON_DETAIL_OPT1(a) FERNI_JSON_DETAIL_OPT1(b)
#define FERNI_JSON_DETAIL_OPT3(a, b, c) FERNI_JSON_DETAIL_OPT2(a, b) FERNI_JSON_DETAIL_OPT1(c)

// Applies macro to each argument (up to 256).
#define FERNI_JSON_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(FERNI_JSON_DETAIL_EXPAND(FERNI_JSON_DETAIL_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define FERNI_JSON_DETAIL_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(FERNI_JSON_DETAIL_FOR_EACH_AGAIN FERNI_JSON_DETAIL_PARENS(macro, __VA_ARGS__))
#define FERNI_JSON_DETAIL_FOR_EACH_AGAIN() FERNI_JSON_DETAIL_FOR_EACH_STEP
#define FERNI_JSON_DETAIL_PARENS ()
#define FERNI_JSON_DETAIL_EXPAND(...) FERNI_JSON_DETAIL_EXPAND4(FERNI_JSON_DETAIL_EXPAND4(FERNI_JSON_DETAIL_EXPAND4(FERNI_JSON_DETAIL_EXPAND4(__VA_ARGS__))))
#define FERNI_JSON_DETAIL_EXPAND4(...) FERNI_JSON_DETAIL_EXPAND3(FERNI_JSON_DETAIL_EXPAND3(FERNI_JSON_DETAIL_EXPAND3(FERNI_JSON_DETAIL_EXPAND3(__VA_ARGS__))))
#define FERNI_JSON_DETAIL_EXPAND3(...) FERNI_JSON_DETAIL_EXPAND2(FERNI_JSON_DETAIL_EXPAND2(FERNI_JSON_DETAIL_EXPAND2(FERNI_JSON_DETAIL_EXPAND2(__VA_ARGS__))))
#define FERNI_JSON_DETAIL_EXPAND2(...) FERNI_JSON_DETAIL_EXPAND1(FERNI_JSON_DETAIL_EXPAND1(FERNI_JSON_DETAIL_EXPAND1(FERNI_JSON_DETAIL_EXPAND1(__VA_ARGS__))))
#define FERNI_JSON_DETAIL_EXPAND1(...) __VA_ARGS__
