/*
 * Evaluates a tree of expression nodes, each returning a value from a frame that holds the context
 * and the slots for loop variables. Errors and unknowns travel as ordinary values: most nodes pass
 * them up at once, while logical operators and non-strict calls can absorb them. Work is charged
 * to the context, and a refused charge turns into the cost error. Comprehensions write the
 * accumulator and current item into slots, which the nodes of the loop body read back.
 */
#include "lib/cel/interpreter.h"

#include <algorithm>
#include <cmath>

namespace ferni::lib::cel {

// Built once on first use and then copied, so callers share one message.
Value EvalContext::CostError() {
  static const Value kErr = Value::ErrorText("evaluation cost limit exceeded");
  return kErr;
}

// Two unknowns give the union of their ids, so [1, 2] and [2, 3] become [1, 2, 3]. An unknown wins
// over anything else; with no unknown, a is returned if it is an error, otherwise b.
Value MergeUnknowns(const Value& a, const Value& b) {
  if (a.isUnknown() && b.isUnknown()) {
    std::vector<int64_t> ids = a.unknownIds();
    for (int64_t id : b.unknownIds())
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return Value::Unknown(std::move(ids));
  }
  if (a.isUnknown()) return a;
  if (b.isUnknown()) return b;
  return a.isError() ? a : b;
}

// Looks only at the outer kind: a list fits any list type whatever its elements, and maps
// likewise. Overloads differing only in element type therefore cannot be told apart here, and the
// implementations must check elements themselves.
bool ValueFitsType(const Value& v, const Type& t) {
  using TK = Type::Kind;
  switch (t.kind()) {
    case TK::kDyn: case TK::kAny: case TK::kParam: return true;
    case TK::kNull: return v.isNull();
    case TK::kBool: return v.isBool();
    case TK::kInt: return v.isInt();
    case TK::kUint: return v.isUint();
    case TK::kDouble: return v.isDouble();
    case TK::kString: return v.isString();
    case TK::kBytes: return v.isBytes();
    case TK::kList: return v.isList();
    case TK::kMap: return v.isMap();
    case TK::kType: return v.isType();
    case TK::kTimestamp: return v.isTimestamp();
    case TK::kDuration: return v.isDuration();
    case TK::kObject: return v.isObject() && v.object()->typeName() == t.objectName();
    case TK::kError: return false;
  }
  return false;
}

Value IdentNode::eval(Frame& f) const {
  Value out;
  if (f.ctx.activation().resolve(name_, out)) return out;
  return Value::ErrorText("no such attribute: " + name_);
}

CallNode::CallNode(int64_t id, std::string function, std::string overload_id, std::vector<NodePtr> args,
                   std::vector<Candidate> candidates)
    : Node(id, Kind::kCall),
      function_(std::move(function)),
      overload_id_(std::move(overload_id)),
      args_(std::move(args)),
      candidates_(std::move(candidates)) {
  // One strict candidate makes the whole call strict. The test reads the member, since the
  // parameter has been moved from, and an empty list counts as strict because all_of would be true
  // for it.
  non_strict_ = !candidates_.empty() && std::all_of(candidates_.begin(), candidates_.end(),
                                                    [](const Candidate& c) { return c.decl->non_strict; });
}

// Builds a call bound to one implementation, with no candidates to choose from. The strictness
// must be set after construction, as the constructor derives false from the empty candidate list.
std::unique_ptr<CallNode> CallNode::Make(int64_t id, std::string function, std::string overload_id,
                                         std::vector<NodePtr> args, FunctionImpl impl, bool non_strict) {
  auto n = std::unique_ptr<CallNode>(
      new CallNode(id, std::move(function), std::move(overload_id), std::move(args), {}));
  n->own_impl_ = std::make_shared<FunctionImpl>(std::move(impl));
  n->non_strict_ = non_strict;
  return n;
}

// Evaluates all arguments first, then settles errors and unknowns, charges for text, and
// dispatches. Up to four arguments live on the stack, which spares the common call a heap
// allocation.
Value CallNode::eval(Frame& f) const {
  constexpr size_t kInline = 4;
  Value inline_vals[kInline];
  std::vector<Value> heap;
  size_t n = args_.size();
  Value* vals = inline_vals;
  if (n > kInline) {
    heap.resize(n);
    vals = heap.data();
  }
  for (size_t i = 0; i < n; ++i) vals[i] = args_[i]->eval(f);
  // An unknown outranks an error wherever it stands: for (error, unknown 1, unknown 2) the result
  // is unknown [1, 2]. Only with no unknown is the first error returned, and the implementation is
  // not run in either case.
  if (!non_strict_) {
    const Value* bad = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (vals[i].isUnknown()) {
        Value merged = vals[i];
        for (size_t j = i + 1; j < n; ++j)
          if (vals[j].isUnknown()) merged = MergeUnknowns(merged, vals[j]);
        return merged;
      }
      if (vals[i].isError() && !bad) bad = &vals[i];
    }
    if (bad) return *bad;
  }
  // Work on text grows with its length (scans, copies, hashing), so long
  // text arguments cost a unit per 64 bytes whatever the function.
  uint64_t text = 0;
  // Each argument is rounded down separately, so a 1000-byte string costs 15 and two 40-byte
  // strings cost nothing.
  for (size_t i = 0; i < n; ++i)
    if (vals[i].isString() || vals[i].isBytes()) text += vals[i].str().size() >> 6;
  if (text && !f.ctx.charge(text)) return EvalContext::CostError();
  std::span<const Value> span(vals, n);
  // No parameter types are checked on this path, so the implementation must handle whatever kinds
  // reach it.
  if (own_impl_) return (*own_impl_)(span, f.ctx);
  // The first candidate that fits wins, so their order matters. Errors and unknowns fit any
  // parameter of a non-strict overload, since they match no concrete type by themselves.
  for (const Candidate& c : candidates_) {
    bool fits = c.decl->params.size() == n;
    for (size_t i = 0; fits && i < n; ++i)
      fits = ValueFitsType(vals[i], c.decl->params[i]) || (c.decl->non_strict && vals[i].isErrorOrUnknown());
    if (fits) {
      if (!c.impl || !*c.impl) return Value::ErrorText("no implementation bound to overload " + c.decl->id);
      return (*c.impl)(span, f.ctx);
    }
  }
  return NoSuchOverload(function_);
}

// Handles both reading a field and testing for its presence. In test mode a missing map key gives
// false instead of an error, but an error or unknown from the operand is still passed on.
Value SelectNode::eval(Frame& f) const {
  Value v = operand_->eval(f);
  if (v.isErrorOrUnknown()) return v;
  if (v.isMap()) {
    ptrdiff_t i = v.map().find(field_);
    if (test_only_) return Value::Bool(i >= 0);
    if (i < 0) return NoSuchKey(field_);
    return v.map().entries[static_cast<size_t>(i)].second;
  }
  if (v.isObject()) {
    if (test_only_) return Value::Bool(v.object()->hasField(field_.str()));
    return v.object()->field(field_.str());
  }
  return Value::ErrorText("type '" + std::string(v.typeName()) + "' does not support field selection");
}

Value AndOrNode::eval(Frame& f) const {
  // The left side decides alone when it can; otherwise an error or unknown
  // on one side is absorbed by a deciding value on the other.
  Value l = l_->eval(f);
  // For "and" the deciding value is false, for "or" it is true; both are the bool that differs
  // from and_. The right side is not evaluated in that case.
  if (l.isBool() && l.boolValue() != and_) return l;
  Value r = r_->eval(f);
  if (r.isBool() && r.boolValue() != and_) return r;
  if (l.isBool() && r.isBool()) return r;
  // From here no side decides. A plain value of another kind, such as an int, is turned into a
  // missing-overload error, while existing errors and unknowns keep their own content.
  auto bad = [](const Value& v) { return v.isErrorOrUnknown() ? v : NoSuchOverload("logical operator"); };
  if (l.isBool()) return bad(r);
  if (r.isBool()) return bad(l);
  // Neither side is a bool here. An unknown is preferred to an error, and otherwise the left side
  // is the one reported.
  if (l.isUnknown() || r.isUnknown()) return MergeUnknowns(l, r);
  return bad(l);
}

// Only the chosen branch is evaluated, so an error in the other one never shows.
Value TernaryNode::eval(Frame& f) const {
  Value c = c_->eval(f);
  if (c.isBool()) return c.boolValue() ? a_->eval(f) : b_->eval(f);
  if (c.isErrorOrUnknown()) return c;
  return NoSuchOverload("_?_:_");
}

Value ListNode::eval(Frame& f) const {
  if (!f.ctx.charge(elems_.size())) return EvalContext::CostError();
  std::vector<Value> items;
  items.reserve(elems_.size());
  for (const auto& e : elems_) {
    Value v = e->eval(f);
    if (v.isErrorOrUnknown()) return v;
    items.push_back(std::move(v));
  }
  return Value::List(std::move(items));
}

// Doubles and other kinds are refused as keys. The count is taken before the move and compared
// with the finished map, so a literal whose two entries collapse into one is reported as a
// repeated key.
Value BuildMap(std::vector<std::pair<Value, Value>> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const Value& k = entries[i].first;
    if (!(k.isString() || k.isInt() || k.isUint() || k.isBool()))
      return Value::ErrorText("unsupported map key type: " + std::string(k.typeName()));
  }
  size_t n = entries.size();
  Value m = Value::Map(std::move(entries));
  if (m.map().entries.size() != n) return Value::ErrorText("map literal has a repeated key");
  return m;
}

// Each key is evaluated just before its value, and the first error or unknown ends the literal, so
// later entries are not evaluated.
Value MapNode::eval(Frame& f) const {
  if (!f.ctx.charge(keys_.size())) return EvalContext::CostError();
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) {
    Value k = keys_[i]->eval(f);
    if (k.isErrorOrUnknown()) return k;
    // Keys are hashed: long text keys cost by their length.
    if (k.isString() && k.str().size() >= 64 && !f.ctx.charge(k.str().size() >> 6)) return EvalContext::CostError();
    Value v = values_[i]->eval(f);
    if (v.isErrorOrUnknown()) return v;
    entries.emplace_back(std::move(k), std::move(v));
  }
  return BuildMap(std::move(entries));
}

// Runs init once, then condition and step for each list element or map key, and finally the result
// expression. An empty range goes straight from init to the result.
Value ComprehensionNode::eval(Frame& f) const {
  Value range = range_->eval(f);
  if (range.isErrorOrUnknown()) return range;
  if (!range.isList() && !range.isMap())
    return Value::ErrorText("cannot iterate over a value of type '" + std::string(range.typeName()) + "'");
  Value& accu = f.slots[accu_slot_];
  Value& iter = f.slots[iter_slot_];
  accu = init_->eval(f);
  // Returns false to end the loop, either because the condition is false or because the budget is
  // spent. A condition that is an error or unknown does not stop the loop; the step still runs.
  auto step = [&](const Value& item) {
    if (!f.ctx.charge(1)) return false;
    iter = item;
    Value c = cond_->eval(f);
    if (c.isBool() && !c.boolValue()) return false;
    // Computed in full before accu is assigned, because the step expression reads the old
    // accumulator from the same slot.
    Value next = step_->eval(f);
    accu = std::move(next);
    return !f.ctx.exceeded();
  };
  if (range.isList()) {
    for (const Value& item : range.list())
      if (!step(item)) break;
  } else {
    for (const auto& e : range.map().entries)
      if (!step(e.first)) break;
  }
  // Needed because the loop ends the same way for a false condition and for a spent budget;
  // without it a partial accumulator would reach the result expression.
  if (f.ctx.exceeded()) return EvalContext::CostError();
  Value r = result_->eval(f);
  // Cleared only after the result has been computed from them, so the frame does not keep large
  // values alive.
  accu = Value();
  iter = Value();
  return r;
}

// Appends to the accumulator list in a slot. The new elements are evaluated first because they may
// read that slot, which is emptied by the move below.
Value AppendNode::eval(Frame& f) const {
  std::vector<Value> add;
  add.reserve(elems_.size());
  for (const auto& e : elems_) {
    Value v = e->eval(f);
    if (v.isErrorOrUnknown()) return v;
    add.push_back(std::move(v));
  }
  // Taking the value out of the slot leaves no second holder there while the list is extended. The
  // returned value must be stored back, as the comprehension step does.
  Value accu = std::move(f.slots[slot_]);
  if (accu.isErrorOrUnknown()) return accu;
  if (!accu.isList()) return NoSuchOverload("_+_");
  if (!f.ctx.charge(add.size())) return EvalContext::CostError();
  std::vector<Value>& items = accu.mutableList();
  for (auto& v : add) items.push_back(std::move(v));
  return accu;
}

}  // namespace ferni::lib::cel
