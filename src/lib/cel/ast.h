// The syntax tree: what the parser produces (macros already expanded), the
// checker annotates and the planner turns into evaluable nodes. Every node
// has an ID unique within its tree and the byte offset in the source where
// it starts (-1 for nodes a macro made up).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/cel/types.h"
#include "lib/cel/value.h"

namespace ferni::lib::cel {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : uint8_t {
  kConst,          // constant
  kIdent,          // name
  kSelect,         // target.name; has(target.name) when test_only
  kCall,           // name(args) or target.name(args); operators are calls
  kList,           // [args...]
  kMap,            // {entries...}
  kStruct,         // name{entries...}: message construction, parsed only
  kComprehension,  // made by macros
};

struct Entry {
  int64_t id = 0;
  int32_t pos = -1;
  std::string field;  // message construction: field name
  ExprPtr key;        // map literal: key
  ExprPtr value;
};

struct Expr {
  int64_t id = 0;
  int32_t pos = -1;
  ExprKind kind = ExprKind::kConst;
  Value constant;             // kConst
  std::string name;           // ident, select field, call function, struct type name
  ExprPtr target;             // select operand, call receiver (null for global calls)
  bool test_only = false;     // kSelect from has()
  std::vector<ExprPtr> args;  // call arguments, list elements
  std::vector<Entry> entries; // map and message entries
  // kComprehension: for iter_var in iter_range, starting with accu_var =
  // accu_init, while loop_cond: accu_var = loop_step; then result.
  std::string iter_var, accu_var;
  ExprPtr iter_range, accu_init, loop_cond, loop_step, result;

  bool isConst() const { return kind == ExprKind::kConst; }
  bool isStringLiteral() const { return kind == ExprKind::kConst && constant.isString(); }
  bool isCall(std::string_view fn) const { return kind == ExprKind::kCall && name == fn; }
};

// A deep copy keeping IDs.
ExprPtr CloneExpr(const Expr& e);

// Calls fn for e and every node below it, depth first, each node before its
// children: a call's receiver before its arguments, a map entry's key before
// its value, and a comprehension's range, initial value, condition, step and
// result in that order.
void VisitExpr(const Expr& e, const std::function<void(const Expr&)>& fn);

// What the checker found a name or call to mean.
struct Reference {
  std::string name;                       // resolved variable or function name
  std::vector<std::string> overload_ids;  // calls: the overloads that may apply
  bool is_type = false;                   // identifier naming a type: `value` is the type value
  Value value;
};

// A parsed (and, after checking, annotated) expression.
struct Ast {
  std::string source;
  ExprPtr root;
  int64_t next_id = 1;
  bool checked = false;
  std::unordered_map<int64_t, Type> types;          // by node ID, after checking
  std::unordered_map<int64_t, Reference> references;  // idents and calls, after checking

  // The type of the whole expression (dyn before checking).
  Type resultType() const;
  // "line:column" of a byte offset in the source (1-based).
  std::string location(int32_t pos) const;
};

}  // namespace ferni::lib::cel
