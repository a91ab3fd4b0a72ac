/*
 * Builds the types that carry parameters or a name, and spells types as text for checker output
 * and run-time type names. The factories fix the kind first and then fill `params_` or `name_`,
 * and the spelling and equality code relies on that layout by position. Both walk nested types by
 * recursion.
 */
#include "lib/cel/types.h"

namespace ferni::lib::cel {

Type Type::List(Type elem) {
  Type t(Kind::kList);
  t.params_.push_back(std::move(elem));
  return t;
}
// The push order is the contract: key() and value() read index 0 and 1.
Type Type::Map(Type key, Type value) {
  Type t(Kind::kMap);
  t.params_.push_back(std::move(key));
  t.params_.push_back(std::move(value));
  return t;
}
Type Type::TypeOf(Type p) {
  Type t(Kind::kType);
  t.params_.push_back(std::move(p));
  return t;
}
Type Type::TypeOf() { return Type(Kind::kType); }
Type Type::Object(std::string name, std::vector<Type> params) {
  Type t(Kind::kObject);
  t.name_ = std::move(name);
  t.params_ = std::move(params);
  return t;
}
Type Type::Param(std::string name) {
  Type t(Kind::kParam);
  t.name_ = std::move(name);
  return t;
}

std::string Type::name() const {
  switch (kind_) {
    case Kind::kDyn: return "dyn";
    case Kind::kAny: return "any";
    case Kind::kNull: return "null_type";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kTimestamp: return "google.protobuf.Timestamp";
    case Kind::kDuration: return "google.protobuf.Duration";
    case Kind::kError: return "*error*";
    case Kind::kParam: return name_;
    // Indexing is unchecked because List() stores one parameter and Map() two.
    case Kind::kList: return "list(" + params_[0].name() + ")";
    case Kind::kMap: return "map(" + params_[0].name() + ", " + params_[1].name() + ")";
    // TypeOf() without an argument leaves `params_` empty, hence the test.
    case Kind::kType: return params_.empty() ? "type" : "type(" + params_[0].name() + ")";
    case Kind::kObject: {
      std::string s = name_;
      if (!params_.empty()) {
        s += '(';
        for (size_t i = 0; i < params_.size(); ++i) {
          if (i) s += ", ";
          s += params_[i].name();
        }
        s += ')';
      }
      return s;
    }
  }
  return "?";
}

// Parameters are dropped: list(int) gives "list", and an object gives its bare name.
std::string Type::runtimeName() const {
  switch (kind_) {
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kType: return "type";
    case Kind::kObject: return name_;
    default: return name();
  }
}

// Structural and exact: dyn equals only dyn here, although the checker accepts it against other
// types.
bool operator==(const Type& a, const Type& b) {
  return a.kind_ == b.kind_ && a.name_ == b.name_ && a.params_ == b.params_;
}

}  // namespace ferni::lib::cel
