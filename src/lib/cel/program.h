// Planned programs: a tree of evaluable nodes made once from a checked
// expression. Planning may fold constant list and map literals (the
// "optimize" option) and runs decorators, hooks that see every node as it
// is planned (children first) and may replace it; this is how an embedder
// prepares work once when a call's arguments are constant.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cel/env.h"
#include "lib/cel/value.h"

namespace ferni::lib::cel {

struct Frame;

class Node {
 public:
  enum class Kind : uint8_t { kConst, kIdent, kCall, kOther };
  Node(int64_t id, Kind kind) : id_(id), kind_(kind) {}
  virtual ~Node() = default;
  virtual Value eval(Frame& f) const = 0;

  // The ID of the syntax-tree node this node was planned from.
  int64_t id() const { return id_; }
  Kind kind() const { return kind_; }

 private:
  int64_t id_;
  Kind kind_;
};
using NodePtr = std::unique_ptr<Node>;

// A constant: a literal, or a list/map literal folded by the optimizer.
class ConstNode final : public Node {
 public:
  ConstNode(int64_t id, Value v) : Node(id, Kind::kConst), value_(std::move(v)) {}
  const Value& value() const { return value_; }
  Value eval(Frame&) const override { return value_; }

 private:
  Value value_;
};

// A variable read from the activation (a dotted name counts as one name).
class IdentNode final : public Node {
 public:
  IdentNode(int64_t id, std::string name) : Node(id, Kind::kIdent), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  Value eval(Frame& f) const override;

 private:
  std::string name_;
};

// A function call: arguments (receiver first), the overloads the checker
// allowed, and the implementation(s).
class CallNode final : public Node {
 public:
  struct Candidate {
    const OverloadDecl* decl;
    const FunctionImpl* impl;
  };
  CallNode(int64_t id, std::string function, std::string overload_id, std::vector<NodePtr> args,
           std::vector<Candidate> candidates);
  // A call with one implementation of the embedder's choosing (what a
  // decorator puts in place of a call it prepared).
  static std::unique_ptr<CallNode> Make(int64_t id, std::string function, std::string overload_id,
                                        std::vector<NodePtr> args, FunctionImpl impl, bool non_strict = false);

  const std::string& function() const { return function_; }
  // The single overload chosen at check time, or empty when several remain.
  const std::string& overloadId() const { return overload_id_; }
  const std::vector<NodePtr>& args() const { return args_; }
  std::vector<NodePtr> releaseArgs() { return std::move(args_); }
  Value eval(Frame& f) const override;

 private:
  std::string function_;
  std::string overload_id_;
  std::vector<NodePtr> args_;
  std::vector<Candidate> candidates_;
  std::shared_ptr<FunctionImpl> own_impl_;
  bool non_strict_ = false;
};

// Sees each planned node and returns it, or a replacement; an error stops
// planning.
using Decorator = std::function<Result<NodePtr>(NodePtr node)>;

struct PlanOptions {
  bool optimize = false;
  std::vector<Decorator> decorators;
  // Units: loop iterations, elements and bytes built, elements compared, a
  // unit per 64 bytes of text handed to a function, regex compiling and
  // matching (see regex_limits.h); also bounds the compiling of constant
  // patterns at planning.
  uint64_t cost_limit = 1'000'000;
  size_t max_regex_size = 8 * 1024;  // bytes of a regular expression pattern
  uint64_t max_regex_program = 100'000;  // instructions of a compiled regular expression
};

ProgramOption Optimize();
ProgramOption CustomDecorator(Decorator d);
ProgramOption CostLimit(uint64_t units);
ProgramOption MaxRegexSize(size_t bytes);
// Patterns that compile to more instructions than this are refused (at
// planning when constant, else at evaluation).
ProgramOption MaxRegexProgramSize(uint64_t instructions);

class Program {
 public:
  // Evaluates with the activation's variables. The result is a value or an
  // error/unknown Value; strings in it may view the program's constants,
  // so keep the program alive while using the result.
  Value eval(const Activation& activation, uint64_t* cost = nullptr) const;
  // The same, with an error value turned into an Error.
  Result<Value> evaluate(const Activation& activation) const;

 private:
  friend class Env;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Per-evaluation state shared by the nodes.
struct Frame {
  Frame(const Activation& a, const TypeAdapter& t, uint64_t limit) : ctx(a, t, limit) {}
  Frame(const Activation& a, const TypeAdapter& t, uint64_t limit, size_t max_regex_size, uint64_t max_regex_program)
      : ctx(a, t, limit) {
    ctx.max_regex_size_ = max_regex_size;
    ctx.max_regex_program_ = max_regex_program;
  }
  EvalContext ctx;
  Value* slots = nullptr;  // comprehension variables
};

}  // namespace ferni::lib::cel
