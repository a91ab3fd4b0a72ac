// The values a template works with: nil, booleans, integers, floats, strings,
// lists, maps, times, host objects and functions. Copies are cheap (lists,
// maps, objects and functions are shared, never copied deeply).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/time/time.h"

namespace ferni::lib::tmpl {

class Value;
using List = std::vector<Value>;
// Maps range and print in key order.
using Map = std::map<std::string, Value, std::less<>>;
using Args = std::span<const Value>;
// A function callable from a template: the evaluated arguments in, a value or
// an error out (an error ends the execution and stays in its cause chain).
using Function = std::function<Result<Value>(Args)>;
using FuncMap = std::unordered_map<std::string, Function>;

// A value of the host program reached from a template by field and method
// names (.Req.URL.Path, .RespHeader.Set "X" "y").
class Object {
 public:
  virtual ~Object() = default;
  // The type's name in messages and for %T.
  virtual std::string_view TypeName() const = 0;
  // The field or method `name`. `args` holds the arguments written after it
  // in the template (empty for a field or a call without any); a member that
  // takes no arguments and is given some fails with an error. nullopt: there
  // is no such member.
  virtual std::optional<Result<Value>> Member(std::string_view name, Args args) const = 0;
  // The text form used for printing and %v.
  virtual void Format(std::string& out, const FmtSpec& spec) const;
  // Truth in if/with/and/or/not.
  virtual bool Truth() const { return true; }
};

class Value {
 public:
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kList, kMap, kTime, kObject, kFunction };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}
  Value(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}
  Value(Time v) : v_(v) {}
  Value(std::shared_ptr<const Object> v) : v_(std::move(v)) {}
  Value(Function v) : v_(std::make_shared<const Function>(std::move(v))) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNil() const { return kind() == Kind::kNil; }

  // Accessors; each must only be called for its kind.
  bool boolean() const { return std::get<bool>(v_); }
  int64_t integer() const { return std::get<int64_t>(v_); }
  uint64_t unsignedInteger() const { return std::get<uint64_t>(v_); }
  double floating() const { return std::get<double>(v_); }
  const std::string& string() const { return std::get<std::string>(v_); }
  const List& list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& map() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Time& time() const { return std::get<Time>(v_); }
  const Object& object() const { return *std::get<std::shared_ptr<const Object>>(v_); }
  const std::shared_ptr<const Object>& objectPtr() const { return std::get<std::shared_ptr<const Object>>(v_); }
  const Function& function() const { return *std::get<std::shared_ptr<const Function>>(v_); }

  // Truth: false, 0, nil, "", an empty list or map are false; everything
  // else (objects ask themselves) is true.
  bool Truth() const;
  // The printed form, as a template action writes it ({{.}}) and %v formats it.
  std::string ToString() const;
  void Format(std::string& out, const FmtSpec& spec) const;
  // "nil", "bool", "int", "uint", "float64", "string", "list", "map",
  // "time", the object's own name, "func".
  std::string_view TypeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, Time, std::shared_ptr<const Object>, std::shared_ptr<const Function>>
      v_;
};

// So lib::Errorf/Format print values with %v, %s, %d, ...
inline void FormatValue(std::string& out, const Value& v, const FmtSpec& spec) { v.Format(out, spec); }

}  // namespace ferni::lib::tmpl
