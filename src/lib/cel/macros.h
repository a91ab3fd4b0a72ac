// Macros: calls rewritten while parsing, keyed by name, number of arguments
// (or any number) and whether they are written on a receiver (x.all(...))
// or globally (has(...)). The standard ones are has, all, exists,
// exists_one, map and filter; embedders add their own global macros.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/cel/ast.h"

namespace ferni::lib::cel {

// Handed to an expander: makes nodes with fresh IDs and reports errors.
class MacroHelper {
 public:
  virtual ~MacroHelper() = default;
  // Offset of the macro call in the source.
  virtual int32_t callPos() const = 0;
  virtual ExprPtr newConst(Value v, int32_t pos = -1) = 0;
  virtual ExprPtr newIdent(std::string name, int32_t pos = -1) = 0;
  virtual ExprPtr newSelect(ExprPtr operand, std::string field, bool test_only, int32_t pos = -1) = 0;
  virtual ExprPtr newCall(std::string function, std::vector<ExprPtr> args, int32_t pos = -1) = 0;
  virtual ExprPtr newMemberCall(std::string function, ExprPtr target, std::vector<ExprPtr> args,
                                int32_t pos = -1) = 0;
  virtual ExprPtr newList(std::vector<ExprPtr> elems, int32_t pos = -1) = 0;
  // A map literal of the (key, value) pairs, in order.
  virtual ExprPtr newMap(std::vector<std::pair<ExprPtr, ExprPtr>> entries, int32_t pos = -1) = 0;
  virtual ExprPtr newComprehension(std::string iter_var, ExprPtr iter_range, std::string accu_var,
                                   ExprPtr accu_init, ExprPtr loop_cond, ExprPtr loop_step, ExprPtr result) = 0;
  // Records a compile error at a source offset (-1: no position) and
  // returns null, so an expander can `return h.error(...)`.
  virtual ExprPtr error(int32_t pos, std::string message) = 0;
};

// Returns the replacement, or null: with an error recorded the parse fails,
// without one the call stays as written (the expander declined). `target`
// is null for global macros. An expander may move out of target and args.
using MacroExpander = std::function<ExprPtr(MacroHelper& h, ExprPtr& target, std::vector<ExprPtr>& args)>;

struct Macro {
  static constexpr int kVarArg = -1;
  std::string name;
  int arg_count = 0;  // or kVarArg
  bool receiver = false;
  MacroExpander expander;

  static Macro Global(std::string name, int arg_count, MacroExpander e) {
    return Macro{std::move(name), arg_count, false, std::move(e)};
  }
  static Macro GlobalVarArg(std::string name, MacroExpander e) {
    return Macro{std::move(name), kVarArg, false, std::move(e)};
  }
  static Macro Receiver(std::string name, int arg_count, MacroExpander e) {
    return Macro{std::move(name), arg_count, true, std::move(e)};
  }
  // The key macros are found by: name, argument count ("*" for any), receiver.
  std::string key() const;
};

class MacroRegistry {
 public:
  // A later macro with the same key replaces the earlier one.
  void add(Macro m);
  // An exact-count macro first, then a variadic one.
  const Macro* find(std::string_view name, size_t arg_count, bool receiver) const;
  bool empty() const { return macros_.empty(); }

 private:
  std::vector<Macro> macros_;
};

// The accumulator variable of the comprehension macros; not a valid
// identifier, so expressions cannot name it.
inline constexpr std::string_view kAccuVar = "@result";

// has, all, exists, exists_one, map (2 and 3 arguments), filter.
std::vector<Macro> StandardMacros();
// cel.bind(name, init, expr).
std::vector<Macro> BindMacros();

}  // namespace ferni::lib::cel
