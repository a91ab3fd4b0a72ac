// Evaluable nodes beyond the public ones of program.h; made by the planner.
#pragma once

#include <string>
#include <vector>

#include "lib/cel/program.h"

namespace ferni::lib::cel {

// An error unless both are unknown; the union of unknown IDs.
Value MergeUnknowns(const Value& a, const Value& b);
// Whether a runtime value fits a declared parameter type.
bool ValueFitsType(const Value& v, const Type& t);

class LocalNode final : public Node {
 public:
  LocalNode(int64_t id, int slot) : Node(id, Kind::kOther), slot_(slot) {}
  Value eval(Frame& f) const override { return f.slots[slot_]; }

 private:
  int slot_;
};

class SelectNode final : public Node {
 public:
  SelectNode(int64_t id, NodePtr operand, std::string field, bool test_only)
      : Node(id, Kind::kOther), operand_(std::move(operand)), field_(Value::String(field)), test_only_(test_only) {}
  Value eval(Frame& f) const override;

 private:
  NodePtr operand_;
  Value field_;
  bool test_only_;
};

class AndOrNode final : public Node {
 public:
  AndOrNode(int64_t id, bool is_and, NodePtr l, NodePtr r)
      : Node(id, Kind::kOther), and_(is_and), l_(std::move(l)), r_(std::move(r)) {}
  Value eval(Frame& f) const override;

 private:
  bool and_;
  NodePtr l_, r_;
};

class TernaryNode final : public Node {
 public:
  TernaryNode(int64_t id, NodePtr c, NodePtr a, NodePtr b)
      : Node(id, Kind::kOther), c_(std::move(c)), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override;

 private:
  NodePtr c_, a_, b_;
};

class ListNode final : public Node {
 public:
  ListNode(int64_t id, std::vector<NodePtr> elems) : Node(id, Kind::kOther), elems_(std::move(elems)) {}
  Value eval(Frame& f) const override;
  const std::vector<NodePtr>& elems() const { return elems_; }

 private:
  std::vector<NodePtr> elems_;
};

class MapNode final : public Node {
 public:
  MapNode(int64_t id, std::vector<NodePtr> keys, std::vector<NodePtr> values)
      : Node(id, Kind::kOther), keys_(std::move(keys)), values_(std::move(values)) {}
  Value eval(Frame& f) const override;
  const std::vector<NodePtr>& keys() const { return keys_; }
  const std::vector<NodePtr>& values() const { return values_; }

 private:
  std::vector<NodePtr> keys_, values_;
};

// Builds a map value from evaluated entries: the error for a bad or
// repeated key, else the map.
Value BuildMap(std::vector<std::pair<Value, Value>> entries);

class ComprehensionNode final : public Node {
 public:
  ComprehensionNode(int64_t id, int iter_slot, int accu_slot, NodePtr range, NodePtr init, NodePtr cond,
                    NodePtr step, NodePtr result)
      : Node(id, Kind::kOther),
        iter_slot_(iter_slot),
        accu_slot_(accu_slot),
        range_(std::move(range)),
        init_(std::move(init)),
        cond_(std::move(cond)),
        step_(std::move(step)),
        result_(std::move(result)) {}
  Value eval(Frame& f) const override;

 private:
  int iter_slot_, accu_slot_;
  NodePtr range_, init_, cond_, step_, result_;
};

// accu + [elems...] inside a comprehension step: appends in place when the
// accumulator is not shared.
class AppendNode final : public Node {
 public:
  AppendNode(int64_t id, int accu_slot, std::vector<NodePtr> elems)
      : Node(id, Kind::kOther), slot_(accu_slot), elems_(std::move(elems)) {}
  Value eval(Frame& f) const override;

 private:
  int slot_;
  std::vector<NodePtr> elems_;
};

}  // namespace ferni::lib::cel
