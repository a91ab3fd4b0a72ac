// Types of the gradual type checker. `dyn` (and `any`, checked the same way)
// accept and are accepted by every type; type parameters ("A", "K") in
// function declarations are bound per call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferni::lib::cel {

class Type {
 public:
  enum class Kind : uint8_t {
    kDyn,
    kAny,
    kNull,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kBytes,
    kList,
    kMap,
    kType,
    kTimestamp,
    kDuration,
    kObject,  // embedder object type, or an opaque type with parameters
    kParam,   // type parameter of a declaration or of the checker
    kError,
  };

  Type() = default;  // dyn
  static Type Dyn() { return Type(Kind::kDyn); }
  static Type Any() { return Type(Kind::kAny); }
  static Type Null() { return Type(Kind::kNull); }
  static Type Bool() { return Type(Kind::kBool); }
  static Type Int() { return Type(Kind::kInt); }
  static Type Uint() { return Type(Kind::kUint); }
  static Type Double() { return Type(Kind::kDouble); }
  static Type String() { return Type(Kind::kString); }
  static Type Bytes() { return Type(Kind::kBytes); }
  static Type Timestamp() { return Type(Kind::kTimestamp); }
  static Type Duration() { return Type(Kind::kDuration); }
  static Type List(Type elem);
  static Type Map(Type key, Type value);
  // type(T): the type of a type value; TypeOf() with no parameter.
  static Type TypeOf(Type t);
  static Type TypeOf();
  // An embedder object or opaque type by name, with optional parameters.
  static Type Object(std::string name, std::vector<Type> params = {});
  static Type Param(std::string name);
  static Type Error() { return Type(Kind::kError); }

  Kind kind() const { return kind_; }
  bool isDynOrAny() const { return kind_ == Kind::kDyn || kind_ == Kind::kAny; }
  const std::string& objectName() const { return name_; }
  const std::vector<Type>& params() const { return params_; }
  const Type& elem() const { return params_[0]; }
  const Type& key() const { return params_[0]; }
  const Type& value() const { return params_[1]; }

  // "int", "list(string)", "map(string, dyn)", "type(int)", object names.
  std::string name() const;
  // The name the type() function gives values of this type at run time
  // ("list" for every list type).
  std::string runtimeName() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  explicit Type(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kDyn;
  std::string name_;
  std::vector<Type> params_;
};

}  // namespace ferni::lib::cel
