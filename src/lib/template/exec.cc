// The executor: walks a tree against a data value, writing into the caller's
// string. Values read from the data are borrowed (pointers into the data or
// into maps and lists kept alive by a held value) rather than copied.
#include <deque>

#include "lib/base/strconv.h"
#include "lib/template/set.h"

namespace ferni::lib::tmpl::internal {

namespace {

using Kind = Value::Kind;

// Template calls and executions nested on this thread (host functions may
// execute templates of their own).
thread_local int tl_nesting = 0;

// Held by ExecuteTree and walkTemplate; the destructor lowers the count on each way out, so a
// failed execution leaves the thread's count as it was. The outermost execution counts as 1, so a
// limit of 2 leaves room for one level of template calls.
struct NestingGuard {
  NestingGuard() { ++tl_nesting; }
  ~NestingGuard() { --tl_nesting; }
};

// Recursion of the executor on this thread: nested control structures,
// parentheses and template calls (each level takes about a kilobyte of
// stack), bounded whatever the limits of the set allow.
constexpr int kMaxDepth = 2000;
// Kept per thread and not per Executor, so an execution started by a host function goes on
// counting from the depth of the one around it.
thread_local int tl_depth = 0;

// Test exceeded() right after construction and before recursing. Depth 2000 still runs; 2001 is
// refused.
struct DepthGuard {
  DepthGuard() { ++tl_depth; }
  ~DepthGuard() { --tl_depth; }
  bool exceeded() const { return tl_depth > kMaxDepth; }
};

// A value either owned or borrowed. When borrowed, `owned` may hold what
// keeps the borrowed value alive (a list or map it sits in); `p` never points
// at `owned` itself, so moving a Ref keeps it valid.
struct Ref {
  Value owned;
  // Null means that get() reads `owned`, so a fresh Ref stands for nil.
  const Value* p = nullptr;
  bool from_var = false;  // derived from a variable, which an assignment may replace

  const Value& get() const { return p ? *p : owned; }
  // Leaves `owned` alone, since it may be what keeps v alive. Otherwise the caller must see to it
  // that v outlives this Ref.
  void borrow(const Value& v) {
    p = &v;
  }
  // Taking v by value lets a caller pass a copy of get(): the copy is complete before `owned` is
  // overwritten.
  void own(Value v) {
    owned = std::move(v);
    p = nullptr;
  }
};

// Arguments of one call, kept inline (and unconstructed until used) when few.
class ArgBuf {
 public:
  ArgBuf() {}
  ArgBuf(const ArgBuf&) = delete;
  ArgBuf& operator=(const ArgBuf&) = delete;
  // Once heap_ is in use the inline values have already been destroyed by push, and the vector
  // destroys its own.
  ~ArgBuf() {
    if (heap_.empty())
      for (size_t i = 0; i < n_; i++) at(i)->~Value();
  }
  // The first four values are built inline. The fifth moves them to a vector with room for eight,
  // and from then on heap_ is never empty, which is how the other methods tell where the values
  // are.
  void push(Value v) {
    if (heap_.empty() && n_ < kInline) {
      new (at(n_++)) Value(std::move(v));
      return;
    }
    if (heap_.empty()) {
      heap_.reserve(n_ * 2);
      for (size_t i = 0; i < n_; i++) {
        heap_.push_back(std::move(*at(i)));
        at(i)->~Value();
      }
    }
    heap_.push_back(std::move(v));
    n_++;
  }
  // The span points into this buffer: it must not outlive it, and a later push may invalidate it.
  Args span() const { return heap_.empty() ? Args(at(0), n_) : Args(heap_); }

 private:
  static constexpr size_t kInline = 4;
  Value* at(size_t i) { return reinterpret_cast<Value*>(inline_) + i; }
  const Value* at(size_t i) const { return reinterpret_cast<const Value*>(inline_) + i; }
  alignas(Value) unsigned char inline_[kInline * sizeof(Value)];
  std::vector<Value> heap_;
  size_t n_ = 0;
};

// The outcome of walking a node. kBreak and kContinue pass up through lists, if and with until
// walkRange consumes them; kError goes up to run and means that fail has already filled err_.
enum class Flow : uint8_t { kNormal, kBreak, kContinue, kError };

// Runs one execution. The walk methods go through the nodes and write output; for each pipeline
// they call evalPipeline, which goes through evalCommand down to operands, fields and functions. A
// false or kError result means that err_ is set, so callers just return at once.
class Executor {
 public:
  // out may already hold text; remembering its length makes the output limit count only what this
  // execution adds.
  Executor(const TemplateSet& set, std::string& out) : set_(set), out_(out), start_(out.size()) {}

  Error run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    // Slot 0 holds the root data, so declared variables start at index 1. walkTemplate sets up the
    // same layout for the template it calls.
    vars_.emplace_back(data);
    walkList(tree.root, data);
    // The Flow of the walk is not needed: an empty err_ means success.
    return std::move(err_);
  }

 private:
  const TemplateSet& set_;
  std::string& out_;
  size_t start_;
  const Tree* tree_ = nullptr;
  std::deque<Value> vars_;  // a deque: pushing never moves the values borrowed from it
  // Shared by all templates this Executor enters, so splitting a loop over several templates does
  // not gain more steps.
  uint64_t steps_ = 0;
  Error err_;

  // ---- errors ----

  bool fail(uint32_t pos, uint32_t end, std::string_view message, const Error& cause = {}) {
    // The position is resolved in tree_, so fail must be called while tree_ is the tree the node
    // belongs to.
    std::string m = "template: " + tree_->location(pos, true) + ": executing " + Quote(tree_->name) + " at <" +
                    tree_->context(pos, end) + ">: ";
    m += message;
    err_ = cause ? Error::Wrap(std::move(m), cause) : Error(std::move(m));
    return false;
  }

  bool tooDeep(uint32_t pos, uint32_t end) {
    return fail(pos, end, "exceeded maximum execution depth (" + std::to_string(kMaxDepth) +
                              " nested control structures, parentheses and template calls)");
  }

  bool step(const Node* n) {
    if (++steps_ <= set_.limits.max_steps) return true;
    return fail(n->pos, n->end, "execution exceeds the limit of " + std::to_string(set_.limits.max_steps) +
                                    " steps (range iterations and template calls)");
  }

  // ---- output ----

  bool write(std::string_view s, const Node* n) {
    // Checked before appending, so a refused write leaves the output as it was.
    if (out_.size() - start_ + s.size() > set_.limits.max_output_bytes) return outputTooLarge(n);
    out_.append(s);
    return true;
  }

  bool outputTooLarge(const Node* n) {
    return fail(n->pos, n->end,
                "output exceeds the limit of " + std::to_string(set_.limits.max_output_bytes) + " bytes");
  }

  bool print(const Value& v, const Node* n) {
    switch (v.kind()) {
      case Kind::kNil: return true;
      case Kind::kString: return write(v.string(), n);
      default: {
        // The formatted length is not known in advance, so the value is written straight to the
        // output and cut off again if it went over the limit.
        size_t before = out_.size();
        v.Format(out_, FmtSpec{});
        if (out_.size() - start_ > set_.limits.max_output_bytes) {
          out_.resize(before);
          return outputTooLarge(n);
        }
        return true;
      }
    }
  }

  // ---- walking ----

  Flow walkList(const Node* list, const Value& dot) {
    // A null list, as for an else branch that is not there, runs nothing and counts as normal.
    for (const Node* n = list; n; n = n->next) {
      Flow f = walk(n, dot);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Flow walk(const Node* n, const Value& dot) {
    switch (n->kind) {
      case Node::Kind::kText: return write(n->text, n) ? Flow::kNormal : Flow::kError;
      case Node::Kind::kAction: {
        Ref v;
        if (!evalPipeline(*n->pipe, dot, v, true)) return Flow::kError;
        // An action that declares or assigns a variable prints nothing.
        if (n->pipe->num_decl == 0 && !print(v.get(), n)) return Flow::kError;
        return Flow::kNormal;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: return walkIfOrWith(n, dot);
      case Node::Kind::kRange: return walkRange(n, dot);
      case Node::Kind::kTemplate: return walkTemplate(n, dot);
      case Node::Kind::kBreak: return Flow::kBreak;
      case Node::Kind::kContinue: return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  // The mark is taken before the pipeline runs, so a variable it declares is visible in both
  // branches and dropped at the end along with those of the body. Only with changes the dot, and
  // only in its main branch.
  Flow walkIfOrWith(const Node* n, const Value& dot) {
    DepthGuard depth;
    if (depth.exceeded()) return tooDeep(n->pos, n->end), Flow::kError;
    size_t mark = vars_.size();
    Ref v;
    if (!evalPipeline(*n->pipe, dot, v, true)) return Flow::kError;
    Flow f;
    if (v.get().Truth()) {
      if (n->kind == Node::Kind::kWith) {
        // A variable the body assigns must not pull the new dot away.
        if (v.from_var) v.own(Value(v.get()));
        f = walkList(n->list, v.get());
      } else {
        f = walkList(n->list, dot);
      }
    } else {
      f = walkList(n->else_list, dot);
    }
    // Also reached after a break or continue, so the enclosing range gets back the variables it
    // expects.
    vars_.resize(mark);
    return f;
  }

  Flow walkRange(const Node* n, const Value& dot) {
    DepthGuard depth;
    if (depth.exceeded()) return tooDeep(n->pos, n->end), Flow::kError;
    size_t mark = vars_.size();
    const Pipe& pipe = *n->pipe;
    Ref r;
    // Declarations are not applied here: the pipeline gives the collection, while the variables
    // are to receive its elements.
    if (!evalPipeline(pipe, dot, r, false)) return Flow::kError;
    // Without the copy, a body that assigns the variable being ranged over would replace the
    // collection in the middle of the loop.
    if (r.from_var) r.own(Value(r.get()));
    const Value& val = r.get();
    // A declaration adds new slots, which must land at the indices in pipe.decl; an assignment
    // writes to slots that exist already.
    if (!pipe.assign)
      for (size_t i = 0; i < pipe.num_decl; i++) vars_.emplace_back();
    // Taken after the loop variables, so the cut after each iteration drops what the body declared
    // and keeps them.
    const size_t body_mark = vars_.size();
    bool any = false;
    // A single variable gets the element, two get key and element: for a list of "a" and "b" the
    // pairs are 0, "a" and 1, "b". The step is counted before the body runs, so even an empty body
    // uses up the limit.
    auto iteration = [&](const Value& key, const Value& elem) -> Flow {
      any = true;
      if (!step(n)) return Flow::kError;
      if (pipe.num_decl == 1) {
        vars_[pipe.decl[0]] = elem;
      } else if (pipe.num_decl == 2) {
        vars_[pipe.decl[0]] = key;
        vars_[pipe.decl[1]] = elem;
      }
      Flow f = walkList(n->list, elem);
      vars_.resize(body_mark);
      return f;
    };
    Flow f = Flow::kNormal;
    switch (val.kind()) {
      case Kind::kNil: break;
      case Kind::kList: {
        const List& l = val.list();
        for (size_t i = 0; i < l.size(); i++) {
          f = iteration(Value(static_cast<int64_t>(i)), l[i]);
          if (f == Flow::kError || f == Flow::kBreak) break;
        }
        break;
      }
      case Kind::kMap:
        for (const auto& [k, v] : val.map()) {
          // The key is copied only when a second variable asks for it; otherwise a nil takes its
          // place, as iteration won't read it.
          f = iteration(pipe.num_decl == 2 ? Value(k) : Value(), v);
          if (f == Flow::kError || f == Flow::kBreak) break;
        }
        break;
      case Kind::kInt:
      case Kind::kUint: {
        if (pipe.num_decl > 1) {
          fail(pipe.pos, pipe.end, "can't use " + val.ToString() + " to iterate over more than one variable");
          return Flow::kError;
        }
        bool is_int = val.kind() == Kind::kInt;
        // A count of 3 gives 0, 1 and 2. A negative one becomes 0 before the conversion, which
        // would otherwise turn it into a huge number, and so leads to the else branch.
        uint64_t count = is_int ? (val.integer() < 0 ? 0 : static_cast<uint64_t>(val.integer()))
                                : val.unsignedInteger();
        for (uint64_t i = 0; i < count; i++) {
          Value iv = is_int ? Value(static_cast<int64_t>(i)) : Value(i);
          f = iteration(iv, iv);
          if (f == Flow::kError || f == Flow::kBreak) break;
        }
        break;
      }
      default:
        fail(pipe.pos, pipe.end, "range can't iterate over " + val.ToString());
        return Flow::kError;
    }
    if (f == Flow::kError) return f;
    // A break or continue ends here, so it does not affect a range further out.
    f = Flow::kNormal;
    if (!any) f = walkList(n->else_list, dot);
    vars_.resize(mark);
    return f;
  }

  Flow walkTemplate(const Node* n, const Value& dot) {
    // Holding the shared pointer keeps the nodes alive until the call returns, whatever happens to
    // the set's own reference.
    std::shared_ptr<const Tree> tree = set_.find(n->text);
    if (!tree) {
      fail(n->pos, n->end, "template " + Quote(n->text) + " not defined");
      return Flow::kError;
    }
    if (!step(n)) return Flow::kError;
    DepthGuard depth;
    if (depth.exceeded()) return tooDeep(n->pos, n->end), Flow::kError;
    Ref d;
    // Without a pipeline d stays nil, and so does the dot of the called template.
    if (n->pipe && !evalPipeline(*n->pipe, dot, d, false)) return Flow::kError;
    NestingGuard guard;
    if (tl_nesting > set_.limits.max_nesting) {
      fail(n->pos, n->end, "exceeded maximum template depth (" + std::to_string(set_.limits.max_nesting) + ")");
      return Flow::kError;
    }
    const Value& new_dot = d.get();
    std::deque<Value> saved_vars;
    // The called template can't see or assign the caller's variables. Swapping a deque leaves
    // references to its elements valid, so new_dot may go on pointing into the caller's variables,
    // now in saved_vars, and needs no copy.
    saved_vars.swap(vars_);
    vars_.emplace_back(new_dot);
    const Tree* saved_tree = tree_;
    tree_ = tree.get();
    Flow f = walkList(tree->root, new_dot);
    tree_ = saved_tree;
    vars_.swap(saved_vars);
    // A break or continue does not cross the call into a range of the caller.
    return f == Flow::kError ? f : Flow::kNormal;
  }

  // ---- evaluation ----

  bool evalPipeline(const Pipe& pipe, const Value& dot, Ref& result, bool apply_decl) {
    // Each command after the first gets the previous result as its last argument.
    if (!evalCommand(*pipe.first, dot, nullptr, result)) return false;
    for (const Command* cmd = pipe.first->next; cmd; cmd = cmd->next) {
      // A separate Ref is needed because result is still being read as the last argument while the
      // command runs.
      Ref r;
      if (!evalCommand(*cmd, dot, &result, r)) return false;
      result = std::move(r);
    }
    if (apply_decl && pipe.num_decl > 0) {
      Value v = result.get();
      // An assignment overwrites the slot at the given index; a declaration appends one, which the
      // enclosing construct later removes by its mark.
      if (pipe.assign) vars_[pipe.decl[0]] = std::move(v);
      else vars_.push_back(std::move(v));
    }
    return true;
  }

  bool evalCommand(const Command& cmd, const Value& dot, const Ref* final, Ref& out) {
    const Operand& first = *cmd.first;
    // A function without fields takes the operands after it as arguments. Other operands without
    // fields accept none, be they written out or piped in, so both 3 4 and 3 | 4 are errors.
    if (first.kind == Operand::Kind::kFunction && first.num_fields == 0) return evalCall(first, cmd, dot, final, out);
    if (first.num_fields == 0) {
      if (first.next || final) {
        return fail(cmd.pos, cmd.end, "can't give argument to non-function " +
                                          tree_->context(first.pos, first.end));
      }
      return evalArg(first, dot, out);
    }
    // A field chain: the arguments go to its last element.
    if (!evalTerm(first, dot, out)) return false;
    // Must outlive evalFields, which gets a span into it. The base of the chain has been evaluated
    // by now, so its errors come before those of the arguments.
    ArgBuf args;
    if (!evalArgs(cmd, dot, final, args)) return false;
    return evalFields(first, args.span(), out, &cmd);
  }

  bool evalArgs(const Command& cmd, const Value& dot, const Ref* final, ArgBuf& args) {
    for (const Operand* op = cmd.first->next; op; op = op->next) {
      Ref a;
      if (!evalArg(*op, dot, a)) return false;
      // ArgBuf owns its values: an owned one is moved in, a borrowed one must be copied because it
      // belongs to someone else.
      if (!a.p) args.push(std::move(a.owned));
      else args.push(*a.p);
    }
    // The piped value goes last, so "b" | f "a" calls f with "a", "b".
    if (final) args.push(final->get());
    return true;
  }

  // The operand without its fields.
  bool evalTerm(const Operand& op, const Value& dot, Ref& out) {
    switch (op.kind) {
      case Operand::Kind::kDot:
      // A field operand also starts at the dot; evalFields then applies its names.
      case Operand::Kind::kField: out.borrow(dot); return true;
      case Operand::Kind::kNil: return true;
      // Constants live in the tree, which stays alive for the whole walk.
      case Operand::Kind::kConst: out.borrow(op.constant); return true;
      case Operand::Kind::kVariable:
        if (op.var >= vars_.size()) return fail(op.pos, op.end, "undefined variable " + Quote(op.name));
        out.borrow(vars_[op.var]);
        // The mark tells with and range to copy the value before running a body that might assign
        // the variable.
        out.from_var = true;
        return true;
      case Operand::Kind::kFunction: return callFunction(op, {}, op.pos, op.end, out);
      case Operand::Kind::kPipe: {
        // Nested parentheses recurse without passing through a node, so they need a guard of their
        // own.
        DepthGuard depth;
        if (depth.exceeded()) return tooDeep(op.pos, op.end);
        return evalPipeline(*op.pipe, dot, out, false);
      }
    }
    return true;
  }

  bool evalArg(const Operand& op, const Value& dot, Ref& out) {
    if (!evalTerm(op, dot, out)) return false;
    if (op.num_fields == 0) return true;
    return evalFields(op, {}, out);
  }

  // `cmd` is the command when the chain is called with its arguments (error
  // messages then show the whole call).
  bool evalFields(const Operand& op, Args args, Ref& cur, const Command* cmd = nullptr) {
    const uint32_t pos = cmd ? cmd->pos : op.pos, end = cmd ? cmd->end : op.end;
    const auto fields = tree_->fieldsOf(op);
    const size_t n = fields.size();
    for (size_t i = 0; i < n; i++) {
      std::string_view name = fields[i];
      // In .A.B "x" only B receives "x"; the names before it are looked up without arguments.
      Args a = i + 1 == n ? args : Args{};
      const Value& v = cur.get();
      switch (v.kind()) {
        case Kind::kNil:
          // A field of nil is nil, so {{if .Meta.title}} works without Meta.
          cur.own(Value());
          cur.from_var = false;
          // Ends the whole chain, so .A.B.C is nil as soon as A is, and arguments meant for C are
          // dropped.
          return true;
        case Kind::kMap: {
          if (!a.empty()) return fail(pos, end, std::string(name) + " is not a method but has arguments");
          const Map& m = v.map();
          auto it = m.find(name);
          // A missing key reads as nil and ends the chain, like a field of nil.
          if (it == m.end()) {
            cur.own(Value());
            cur.from_var = false;
            return true;
          }
          // When the map is owned here, `owned` keeps it alive.
          cur.p = &it->second;
          break;
        }
        case Kind::kObject: {
          // An empty optional means there is no such member; an error inside it means the member
          // exists but its call failed. The two are reported differently.
          std::optional<Result<Value>> r = v.object().Member(name, a);
          if (!r) {
            return fail(pos, end,
                        "can't evaluate field " + std::string(name) + " in type " + std::string(v.TypeName()));
          }
          if (!r->ok()) {
            const Error& e = r->error();
            return fail(pos, end, "error calling " + std::string(name) + ": " + e.message(), e);
          }
          // Taken out first, as own replaces the value that v refers to.
          Value next = std::move(**r);
          cur.own(std::move(next));
          cur.from_var = false;
          break;
        }
        case Kind::kTime: {
          Result<Value> r = timeMethod(v.time(), name, a);
          if (!r.ok()) return fail(pos, end, r.error().message());
          Value next = std::move(*r);
          cur.own(std::move(next));
          cur.from_var = false;
          break;
        }
        default:
          return fail(pos, end,
                      "can't evaluate field " + std::string(name) + " in type " + std::string(v.TypeName()));
      }
    }
    return true;
  }

  // The methods templates commonly call on times ({{.ModTime.Format "Jan 2"}}).
  static Result<Value> timeMethod(const Time& t, std::string_view name, Args a) {
    // Gives an empty Error when the count is right, so callers return just the ones that are set.
    auto want = [&](size_t n) -> Error {
      if (a.size() == n) return {};
      return Error("wrong number of args for " + std::string(name) + ": want " + std::to_string(n) + " got " +
                   std::to_string(a.size()));
    };
    if (name == "Format") {
      if (Error e = want(1)) return e;
      if (a[0].kind() != Kind::kString) return Error("Format wants a layout string");
      return Value(t.Format(a[0].string()));
    }
    if (name == "Before" || name == "After" || name == "Equal") {
      if (Error e = want(1)) return e;
      if (a[0].kind() != Kind::kTime) return Error(std::string(name) + " wants a time");
      const Time& u = a[0].time();
      return Value(name == "Before" ? t.Before(u) : name == "After" ? t.After(u) : t.Equal(u));
    }
    // Methods without arguments. Lambdas that capture nothing convert to plain function pointers,
    // so adding a method takes one row.
    static const std::pair<std::string_view, Value (*)(const Time&)> kNoArgs[] = {
        {"Year", [](const Time& t) { return Value(t.Year()); }},
        {"Month", [](const Time& t) { return Value(t.Month()); }},
        {"Day", [](const Time& t) { return Value(t.Day()); }},
        {"Hour", [](const Time& t) { return Value(t.Hour()); }},
        {"Minute", [](const Time& t) { return Value(t.Minute()); }},
        {"Second", [](const Time& t) { return Value(t.Second()); }},
        {"Nanosecond", [](const Time& t) { return Value(t.Nanosecond()); }},
        {"YearDay", [](const Time& t) { return Value(t.YearDay()); }},
        {"Unix", [](const Time& t) { return Value(t.Unix()); }},
        {"UnixMilli", [](const Time& t) { return Value(t.UnixMilli()); }},
        {"UnixNano", [](const Time& t) { return Value(t.UnixNano()); }},
        {"UTC", [](const Time& t) { return Value(t.UTC()); }},
        {"Local", [](const Time& t) { return Value(t.Local()); }},
        {"IsZero", [](const Time& t) { return Value(t.IsZero()); }},
        {"String", [](const Time& t) { return Value(t.String()); }},
    };
    for (const auto& [n, fn] : kNoArgs) {
      if (n != name) continue;
      // Counted after the name is found, so .Year 1 complains about the number of arguments and
      // not about an unknown field.
      if (Error e = want(0)) return e;
      return fn(t);
    }
    return Error("can't evaluate field " + std::string(name) + " in type time");
  }

  // A function called in command position: its arguments, then the previous
  // command's result.
  bool evalCall(const Operand& fn, const Command& cmd, const Value& dot, const Ref* final, Ref& out) {
    // and and or evaluate their operands one at a time and stop at the first that decides, so
    // later ones have no effects and raise no errors. A host function set for the operand takes
    // precedence and gets ordinary evaluation of all arguments.
    if (!fn.function && (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr)) {
      const bool is_and = fn.builtin == Builtin::kAnd;
      if (!fn.next && !final) {
        return fail(cmd.pos, cmd.end,
                    "wrong number of args for " + std::string(fn.name) + ": want at least 1 got 0");
      }
      for (const Operand* op = fn.next; op; op = op->next) {
        Ref r;
        if (!evalArg(*op, dot, r)) return false;
        bool truth = r.get().Truth();
        // A false operand decides and, a true one or. The last operand is the result whatever its
        // truth, unless a piped value follows: and 1 0 2 stops at 0, and 1 2 gives 2.
        if (truth != is_and || (!op->next && !final)) {
          out = std::move(r);
          return true;
        }
      }
      // No written operand decided, so the piped value, which counts as the last one, is the
      // result. It is copied because the caller still owns it.
      out = *final;
      return true;
    }
    ArgBuf args;
    if (!evalArgs(cmd, dot, final, args)) return false;
    return callFunction(fn, args.span(), cmd.pos, cmd.end, out);
  }

  bool callFunction(const Operand& fn, Args args, uint32_t pos, uint32_t end, Ref& out) {
    Result<Value> r = Value();
    if (fn.function) {
      r = (*fn.function)(args);
    } else if (fn.builtin == Builtin::kAnd || fn.builtin == Builtin::kOr) {
      // Reached as an argument or chain base: no operands to decide on.
      return fail(pos, end, "wrong number of args for " + std::string(fn.name) + ": want at least 1 got 0");
    } else {
      r = CallBuiltin(fn.builtin, fn.name, args);
    }
    if (!r.ok()) {
      // The original error is passed on as the cause, so it stays wrapped inside the message with
      // the template position.
      const Error& e = r.error();
      return fail(pos, end, "error calling " + std::string(fn.name) + ": " + e.message(), e);
    }
    out.own(std::move(*r));
    out.from_var = false;
    return true;
  }
};

}  // namespace

// Entry point for one execution. The nesting check comes before an Executor exists, so its message
// names the tree without a position. When execution fails, output written before the error stays
// in out.
Error ExecuteTree(const TemplateSet& set, const std::shared_ptr<const Tree>& tree, std::string& out,
                  const Value& data) {
  NestingGuard guard;
  if (tl_nesting > set.limits.max_nesting) {
    return Error("template: " + tree->name + ": exceeded maximum template depth (" +
                 std::to_string(set.limits.max_nesting) + ")");
  }
  Executor e(set, out);
  return e.run(*tree, data);
}

}  // namespace ferni::lib::tmpl::internal
