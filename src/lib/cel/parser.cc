/*
 * Parses expression text into an Ast by recursive descent with one token of lookahead. Control
 * goes from expr() through logical(), relation(), addition() and multiplication() to unary(),
 * which reads a primary() and hands it to member() for the selects, calls and indexes after it.
 * Calls are offered to the macro registry as soon as their arguments are parsed, and the parser is
 * itself the MacroHelper, so expansions share its ID counter and node limit. The first failure is
 * kept in err_, and callers have to test failed() before they use a result. Parse() checks the
 * size before and the height of the tree after.
 */
#include "lib/cel/parser.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "lib/base/utf8.h"
#include "lib/cel/lexer.h"

namespace ferni::lib::cel {

// Gives "line:column: message", then the source line and a caret under the position. For the
// source "a +", a new line and "b $", offset 6 lies on the line that starts at 4, two runes in, so
// the prefix is 2:3 and the caret follows two dots. A negative position returns the bare message.
std::string FormatIssue(std::string_view source, int32_t pos, std::string_view message) {
  if (pos < 0) return std::string(message);
  size_t p = static_cast<size_t>(pos) > source.size() ? source.size() : static_cast<size_t>(pos);
  // The search starts one before p, so a position on a new line character belongs to the line
  // which that character ends.
  size_t ls = source.rfind('\n', p == 0 ? 0 : p - 1);
  ls = (ls == std::string_view::npos || p == 0) ? 0 : ls + 1;
  if (p > 0 && source[p - 1] == '\n') ls = p;
  size_t le = source.find('\n', p);
  if (le == std::string_view::npos) le = source.size();
  int line = 1;
  for (size_t i = 0; i < ls; ++i)
    if (source[i] == '\n') ++line;
  // Columns count runes, not bytes, so a multi-byte character before the position moves the caret
  // by one.
  int col = 1 + static_cast<int>(RuneCount(source.substr(ls, p - ls)));
  std::string out = std::to_string(line) + ":" + std::to_string(col) + ": " + std::string(message);
  std::string_view text = source.substr(ls, le - ls);
  // For a line of more than 200 bytes the excerpt is left out and the numbers have to do.
  if (text.size() <= 200) {
    out += "\n | ";
    out += text;
    out += "\n | ";
    out.append(static_cast<size_t>(col - 1), '.');
    out += '^';
  }
  return out;
}

namespace {

// Applied to names that start an expression, not to those after a dot or in a struct literal, so
// a.package is a valid select while package alone is refused.
bool isReserved(std::string_view s) {
  static constexpr std::string_view kReserved[] = {"as",   "break",     "const",  "continue", "else",
                                                   "for",  "function",  "if",     "import",   "let",
                                                   "loop", "package",   "namespace", "return", "var",
                                                   "void", "while"};
  for (auto r : kReserved)
    if (r == s) return true;
  return false;
}

class Parser final : public MacroHelper {
 public:
  // The parser keeps references to the macros, options and Ast, and a view of the text, so they
  // all must outlive it. Loading the first token here sets up the rule that tok_ is the next token
  // not yet consumed.
  Parser(std::string_view src, const MacroRegistry& macros, const ParseOptions& opts, Ast& ast)
      : src_(src), lex_(src), macros_(macros), opts_(opts), ast_(ast) {
    advance();
  }

  ExprPtr parseAll() {
    ExprPtr e = expr();
    // A complete expression has to use up the input: for "a b" the tree for a is built, then b is
    // reported as unexpected.
    if (!failed() && tok_.kind != Tok::kEOF) fail(tok_.pos, "unexpected " + describe(tok_));
    return failed() ? nullptr : std::move(e);
  }
  bool failed() const { return !err_.empty(); }
  const std::string& errorText() const { return err_; }

  // MacroHelper
  int32_t callPos() const override { return call_pos_; }
  ExprPtr newConst(Value v, int32_t pos) override {
    ExprPtr e = node(ExprKind::kConst, pos);
    e->constant = std::move(v);
    return e;
  }
  ExprPtr newIdent(std::string name, int32_t pos) override {
    ExprPtr e = node(ExprKind::kIdent, pos);
    e->name = std::move(name);
    return e;
  }
  ExprPtr newSelect(ExprPtr operand, std::string field, bool test_only, int32_t pos) override {
    ExprPtr e = node(ExprKind::kSelect, pos);
    e->target = std::move(operand);
    e->name = std::move(field);
    e->test_only = test_only;
    return e;
  }
  ExprPtr newCall(std::string function, std::vector<ExprPtr> args, int32_t pos) override {
    ExprPtr e = node(ExprKind::kCall, pos);
    e->name = std::move(function);
    e->args = std::move(args);
    return e;
  }
  ExprPtr newMemberCall(std::string function, ExprPtr target, std::vector<ExprPtr> args, int32_t pos) override {
    ExprPtr e = newCall(std::move(function), std::move(args), pos);
    e->target = std::move(target);
    return e;
  }
  ExprPtr newList(std::vector<ExprPtr> elems, int32_t pos) override {
    ExprPtr e = node(ExprKind::kList, pos);
    e->args = std::move(elems);
    return e;
  }
  // Entries draw their IDs from the same counter as nodes, so no entry shares an ID with a node.
  ExprPtr newMap(std::vector<std::pair<ExprPtr, ExprPtr>> entries, int32_t pos) override {
    ExprPtr m = node(ExprKind::kMap, pos);
    for (auto& [key, value] : entries) {
      Entry en;
      en.id = ast_.next_id++;
      en.pos = pos;
      en.key = std::move(key);
      en.value = std::move(value);
      m->entries.push_back(std::move(en));
    }
    return m;
  }
  ExprPtr newComprehension(std::string iter_var, ExprPtr iter_range, std::string accu_var, ExprPtr accu_init,
                           ExprPtr loop_cond, ExprPtr loop_step, ExprPtr result) override {
    // No position is passed in, so the comprehension takes that of the macro call, which call()
    // sets around the expander.
    ExprPtr e = node(ExprKind::kComprehension, call_pos_);
    e->iter_var = std::move(iter_var);
    e->iter_range = std::move(iter_range);
    e->accu_var = std::move(accu_var);
    e->accu_init = std::move(accu_init);
    e->loop_cond = std::move(loop_cond);
    e->loop_step = std::move(loop_step);
    e->result = std::move(result);
    return e;
  }
  ExprPtr error(int32_t pos, std::string message) override {
    fail(pos, std::move(message));
    return nullptr;
  }

 private:
  // Every node is made here, so IDs stay unique and the count is complete. Going over the limit
  // records an error but still returns a node, which lets the callers fill in fields without a
  // null check. Exactly max_nodes nodes are allowed.
  ExprPtr node(ExprKind k, int32_t pos) {
    auto e = std::make_unique<Expr>();
    e->id = ast_.next_id++;
    e->kind = k;
    e->pos = pos;
    if (++nodes_ > opts_.max_nodes && !failed())
      fail(pos, "expression has more than " + std::to_string(opts_.max_nodes) + " nodes");
    return e;
  }

  void fail(int32_t pos, std::string msg) {
    // Later errors are mostly results of the first one, so they are dropped.
    if (err_.empty()) err_ = FormatIssue(src_, pos, msg);
  }

  void advance() {
    tok_ = lex_.next();
    if (tok_.kind == Tok::kError) {
      fail(tok_.pos, tok_.error);
      // An error token turns into the end of input, which stops the loops that wait for an
      // operator or a closing bracket. The message is already recorded, so failed() tells this
      // from a real end.
      tok_.kind = Tok::kEOF;
    }
  }

  static std::string describe(const Token& t) {
    if (t.kind == Tok::kEOF) return "end of expression";
    // The cut at 40 bytes keeps a long string literal from filling the message.
    return "'" + std::string(t.text.substr(0, 40)) + "'";
  }

  bool expect(Tok k, const char* what) {
    if (tok_.kind == k) {
      advance();
      return true;
    }
    // The token is left in place on a mismatch. After an earlier failure nothing is reported, as
    // tok_ may then be the end of input set by advance().
    if (!failed()) fail(tok_.pos, std::string("expected ") + what + ", found " + describe(tok_));
    return false;
  }

  // Guards the parser's own recursion.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) { ++p.depth_; }
    ~Depth() { --p.depth_; }
  };
  // Left-leaning chains (a + b + c, a.b.c, a[0][1]) are built by loops, not
  // recursion, yet every link makes the tree one level deeper: each link
  // counts as a level until the chain's function returns, so no deep tree is
  // built only to be refused (and torn down recursively) afterwards.
  struct Chain {
    Parser& p;
    int saved;
    explicit Chain(Parser& parser) : p(parser), saved(parser.depth_) {}
    // The number of links varies, so the saved depth is restored instead of counting down. This
    // works because a Depth or Chain opened inside the loop has undone its own part by then.
    ~Chain() { p.depth_ = saved; }
    // For a.b.c the depth is 1 in expr() and 2 in unary(), and the two links raise it to 4.
    // Callers have to stop when this returns false, since the error is then recorded.
    bool link() {
      ++p.depth_;
      return !p.tooDeep();
    }
  };
  bool tooDeep() {
    if (depth_ > opts_.max_depth) {
      fail(tok_.pos, "expression nesting exceeds " + std::to_string(opts_.max_depth) + " levels");
      return true;
    }
    return false;
  }

  ExprPtr binary(std::string fn, ExprPtr l, ExprPtr r, int32_t pos) {
    std::vector<ExprPtr> args;
    args.push_back(std::move(l));
    args.push_back(std::move(r));
    return newCall(std::move(fn), std::move(args), pos);
  }

  ExprPtr expr() {
    Depth d(*this);
    if (tooDeep()) return nullptr;
    ExprPtr cond = logical(Tok::kOr);
    if (failed() || tok_.kind != Tok::kQuestion) return cond;
    int32_t pos = tok_.pos;
    advance();
    // The middle part is a logical() and not an expr(), so a conditional there needs parentheses.
    // The last part recurses, which makes a ? b : c ? d : e group as a ? b : (c ? d : e).
    ExprPtr a = logical(Tok::kOr);
    if (failed() || !expect(Tok::kColon, "':'")) return nullptr;
    ExprPtr b = expr();
    if (failed()) return nullptr;
    std::vector<ExprPtr> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return newCall("_?_:_", std::move(args), pos);
  }

  // || and && chains become balanced trees so long chains stay shallow.
  ExprPtr logical(Tok op) {
    // An || chain has && chains as its terms, which gives && the tighter binding. positions[i] is
    // the operator between terms[i] and terms[i + 1], so it has one entry fewer than terms.
    std::vector<ExprPtr> terms;
    std::vector<int32_t> positions;
    terms.push_back(op == Tok::kOr ? logical(Tok::kAnd) : relation());
    while (!failed() && tok_.kind == op) {
      positions.push_back(tok_.pos);
      advance();
      terms.push_back(op == Tok::kOr ? logical(Tok::kAnd) : relation());
    }
    if (failed()) return nullptr;
    return balance(op == Tok::kOr ? "_||_" : "_&&_", terms, positions, 0, terms.size());
  }

  // Splits the half-open range [lo, hi) in the middle and keeps the order of the terms. Four terms
  // a, b, c, d become (a || b) || (c || d), and eight need three levels of operators instead of
  // seven. The range must not be empty; logical() ensures this by reading a term first.
  ExprPtr balance(const char* fn, std::vector<ExprPtr>& terms, const std::vector<int32_t>& pos, size_t lo,
                  size_t hi) {
    if (hi - lo == 1) return std::move(terms[lo]);
    size_t mid = (lo + hi) / 2;
    ExprPtr l = balance(fn, terms, pos, lo, mid);
    ExprPtr r = balance(fn, terms, pos, mid, hi);
    // The operator between the two halves follows term mid - 1, so its position has that index.
    return binary(fn, std::move(l), std::move(r), pos[mid - 1]);
  }

  // Comparisons and in share one level and group to the left: a < b == c becomes (a < b) == c.
  ExprPtr relation() {
    Chain chain(*this);
    ExprPtr l = addition();
    while (!failed()) {
      const char* fn = nullptr;
      switch (tok_.kind) {
        case Tok::kLt: fn = "_<_"; break;
        case Tok::kLe: fn = "_<=_"; break;
        case Tok::kGt: fn = "_>_"; break;
        case Tok::kGe: fn = "_>=_"; break;
        case Tok::kEq: fn = "_==_"; break;
        case Tok::kNe: fn = "_!=_"; break;
        case Tok::kIn: fn = "@in"; break;
        // Any other token ends the chain; this is the one way out with a tree, as the return after
        // the loop is reached on failure.
        default: return l;
      }
      if (!chain.link()) return nullptr;
      int32_t pos = tok_.pos;
      advance();
      ExprPtr r = addition();
      if (failed()) return nullptr;
      l = binary(fn, std::move(l), std::move(r), pos);
    }
    return nullptr;
  }

  ExprPtr addition() {
    Chain chain(*this);
    ExprPtr l = multiplication();
    while (!failed() && (tok_.kind == Tok::kPlus || tok_.kind == Tok::kMinus)) {
      // Checked before the operator is consumed, so a depth error points at the operator that went
      // too far.
      if (!chain.link()) return nullptr;
      const char* fn = tok_.kind == Tok::kPlus ? "_+_" : "_-_";
      int32_t pos = tok_.pos;
      advance();
      ExprPtr r = multiplication();
      if (failed()) return nullptr;
      l = binary(fn, std::move(l), std::move(r), pos);
    }
    // The explicit move is needed: in a conditional expression l is not moved implicitly, and a
    // single-owner pointer cannot be copied.
    return failed() ? nullptr : std::move(l);
  }

  ExprPtr multiplication() {
    Chain chain(*this);
    ExprPtr l = unary();
    while (!failed() && (tok_.kind == Tok::kStar || tok_.kind == Tok::kSlash || tok_.kind == Tok::kPercent)) {
      if (!chain.link()) return nullptr;
      const char* fn = tok_.kind == Tok::kStar ? "_*_" : tok_.kind == Tok::kSlash ? "_/_" : "_%_";
      int32_t pos = tok_.pos;
      advance();
      ExprPtr r = unary();
      if (failed()) return nullptr;
      l = binary(fn, std::move(l), std::move(r), pos);
    }
    return failed() ? nullptr : std::move(l);
  }

  ExprPtr unary() {
    // Runs such as !!!x or --x recurse once per operator, so each one has to count as a level.
    Depth d(*this);
    if (tooDeep()) return nullptr;
    if (tok_.kind == Tok::kNot || tok_.kind == Tok::kMinus) {
      bool isNot = tok_.kind == Tok::kNot;
      int32_t pos = tok_.pos;
      advance();
      // A minus directly before a number literal is part of the literal, so
      // the most negative int can be written.
      if (!isNot && (tok_.kind == Tok::kInt || tok_.kind == Tok::kDouble)) {
        ExprPtr lit = number(true, pos);
        if (failed()) return nullptr;
        // What follows the literal applies to the signed value: -3.f() calls f on -3, whereas
        // -x.f() negates the result of x.f().
        return member(std::move(lit));
      }
      ExprPtr operand = unary();
      if (failed()) return nullptr;
      std::vector<ExprPtr> args;
      args.push_back(std::move(operand));
      return newCall(isNot ? "!_" : "-_", std::move(args), pos);
    }
    ExprPtr p = primary();
    if (failed()) return nullptr;
    return member(std::move(p));
  }

  ExprPtr number(bool negative, int32_t pos) {
    // Copied because advance() overwrites tok_.
    Token t = tok_;
    advance();
    if (t.kind == Tok::kDouble) {
      double d = t.value.doubleValue();
      return newConst(Value::Double(negative ? -d : d), pos);
    }
    std::string text(t.text);
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long u = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    // The negative range reaches one further: 9223372036854775808 is accepted after a minus and is
    // out of range without it.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (errno == ERANGE || u > limit) return error(pos, "invalid int literal: integer out of range");
    // Subtracting in unsigned arithmetic wraps instead of overflowing. For 9223372036854775808 the
    // result is the same bit pattern, which the cast turns into the smallest int64.
    int64_t v = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return newConst(Value::Int(v), pos);
  }

  // Wraps e in one more node per turn, so the last select, call or index ends up at the root:
  // a.b[0] is an index whose operand is the select a.b.
  ExprPtr member(ExprPtr e) {
    Chain chain(*this);
    while (!failed()) {
      // A brace continues the expression after a dotted name, where it opens a struct literal.
      // After anything else, such as a call, it ends the chain and is left for the caller.
      bool more = tok_.kind == Tok::kDot || tok_.kind == Tok::kLBracket ||
                  (tok_.kind == Tok::kLBrace && isQualifiedName(*e));
      if (more && !chain.link()) return nullptr;
      if (tok_.kind == Tok::kDot) {
        int32_t pos = tok_.pos;
        advance();
        if (tok_.kind != Tok::kIdent) {
          fail(tok_.pos, "expected a field or method name after '.', found " + describe(tok_));
          return nullptr;
        }
        std::string name(tok_.text);
        advance();
        if (tok_.kind == Tok::kLParen) {
          // A method call is placed at its opening parenthesis and a plain select at its dot.
          // Receiver macros see the former as callPos().
          int32_t cpos = tok_.pos;
          advance();
          std::vector<ExprPtr> args = argList(Tok::kRParen, "')'");
          if (failed()) return nullptr;
          e = call(std::move(name), std::move(e), std::move(args), cpos);
        } else {
          e = newSelect(std::move(e), std::move(name), false, pos);
        }
        if (failed()) return nullptr;
      } else if (tok_.kind == Tok::kLBracket) {
        int32_t pos = tok_.pos;
        advance();
        ExprPtr idx = expr();
        if (failed() || !expect(Tok::kRBracket, "']'")) return nullptr;
        e = binary("_[_]", std::move(e), std::move(idx), pos);
      } else if (tok_.kind == Tok::kLBrace && isQualifiedName(*e)) {
        e = structLiteral(std::move(e));
        if (failed()) return nullptr;
      } else {
        return e;
      }
    }
    return nullptr;
  }

  // True for an identifier or a chain of selects that ends in one, such as a.b.C. A has() test is
  // also a select node but is no name, hence the test_only check.
  static bool isQualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return true;
    return e.kind == ExprKind::kSelect && !e.test_only && isQualifiedName(*e.target);
  }
  // Call it after isQualifiedName() has accepted the node; the recursion relies on each select
  // having a target.
  static std::string qualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return e.name;
    return qualifiedName(*e.target) + "." + e.name;
  }

  ExprPtr structLiteral(ExprPtr typeName) {
    ExprPtr s = node(ExprKind::kStruct, typeName->pos);
    // The name is flattened into a string, and the select tree it came from is freed when this
    // function returns.
    s->name = qualifiedName(*typeName);
    advance();  // '{'
    while (!failed() && tok_.kind != Tok::kRBrace) {
      if (tok_.kind != Tok::kIdent) {
        fail(tok_.pos, "expected a field name, found " + describe(tok_));
        return nullptr;
      }
      Entry en;
      en.id = ast_.next_id++;
      en.pos = tok_.pos;
      en.field = std::string(tok_.text);
      advance();
      if (!expect(Tok::kColon, "':'")) return nullptr;
      en.value = expr();
      if (failed()) return nullptr;
      s->entries.push_back(std::move(en));
      // The loop condition is tested again after a comma, so T{} and a trailing comma as in T{a:
      // 1,} are both accepted.
      if (tok_.kind != Tok::kComma) break;
      advance();
    }
    if (!expect(Tok::kRBrace, "'}'")) return nullptr;
    return s;
  }

  // Reads up to and including the closing token; the opening one must already be consumed. Empty
  // lists and a trailing comma are fine. An empty result can also mean an error, so callers have
  // to check failed().
  std::vector<ExprPtr> argList(Tok close, const char* what) {
    std::vector<ExprPtr> args;
    while (!failed() && tok_.kind != close) {
      args.push_back(expr());
      if (failed()) return {};
      if (tok_.kind != Tok::kComma) break;
      advance();
    }
    expect(close, what);
    return args;
  }

  // A call, expanded when a macro is registered for it.
  ExprPtr call(std::string name, ExprPtr target, std::vector<ExprPtr> args, int32_t pos) {
    if (!macros_.empty()) {
      const Macro* m = nullptr;
      // A namespaced macro looks like a method call: cel.bind(...) arrives with target cel and
      // name bind, and is looked up as the global cel.bind. This comes before a receiver macro
      // called bind.
      if (target && isQualifiedName(*target)) m = macros_.find(qualifiedName(*target) + "." + name, args.size(), false);
      bool global = m != nullptr;
      if (!m) m = macros_.find(name, args.size(), target != nullptr);
      if (m) {
        int32_t saved = call_pos_;
        call_pos_ = pos;
        ExprPtr none;
        // For a namespaced match the target is part of the macro's name, so the expander gets a
        // null target as for other global macros.
        ExprPtr out = m->expander(*this, global ? none : target, args);
        call_pos_ = saved;
        if (failed()) return nullptr;
        // Null without an error means the expander declined, and the plain call below is built
        // from the same target and args. An expander that declines must therefore not have moved
        // out of them.
        if (out) return out;
      }
    }
    ExprPtr e = newCall(std::move(name), std::move(args), pos);
    e->target = std::move(target);
    return e;
  }

  ExprPtr primary() {
    int32_t pos = tok_.pos;
    switch (tok_.kind) {
      case Tok::kInt:
      case Tok::kDouble: return number(false, pos);
      case Tok::kUint:
      case Tok::kString:
      case Tok::kBytes: {
        // The lexer has already decoded and checked these literals. The value is copied out before
        // advance() replaces the token.
        Value v = tok_.value;
        advance();
        return newConst(std::move(v), pos);
      }
      case Tok::kTrue: advance(); return newConst(Value::Bool(true), pos);
      case Tok::kFalse: advance(); return newConst(Value::Bool(false), pos);
      case Tok::kNull: advance(); return newConst(Value::Null(), pos);
      case Tok::kLParen: {
        advance();
        ExprPtr e = expr();
        if (failed() || !expect(Tok::kRParen, "')'")) return nullptr;
        // Parentheses get no node of their own; the grouping shows in the shape of the tree.
        return e;
      }
      case Tok::kLBracket: {
        advance();
        std::vector<ExprPtr> elems = argList(Tok::kRBracket, "']'");
        if (failed()) return nullptr;
        return newList(std::move(elems), pos);
      }
      case Tok::kLBrace: return mapLiteral();
      case Tok::kDot:
        // A leading dot names an identifier from the root scope.
        advance();
        if (tok_.kind != Tok::kIdent) {
          fail(tok_.pos, "expected an identifier after '.', found " + describe(tok_));
          return nullptr;
        }
        return identOrCall(pos);
      case Tok::kIdent: return identOrCall(pos);
      default: fail(pos, "unexpected " + describe(tok_)); return nullptr;
    }
  }

  ExprPtr identOrCall(int32_t pos) {
    std::string name(tok_.text);
    if (isReserved(name)) {
      fail(tok_.pos, "reserved identifier: " + name);
      return nullptr;
    }
    advance();
    if (tok_.kind == Tok::kLParen) {
      advance();
      std::vector<ExprPtr> args = argList(Tok::kRParen, "')'");
      if (failed()) return nullptr;
      // A global call takes the position its caller passed in, the start of the name, not the
      // parenthesis.
      return call(std::move(name), nullptr, std::move(args), pos);
    }
    return newIdent(std::move(name), pos);
  }

  // Reached when a brace stands where an operand is expected. Keys can be arbitrary expressions,
  // and repeated keys are not looked for here; BuildMap() reports them once the entries are
  // evaluated.
  ExprPtr mapLiteral() {
    ExprPtr m = node(ExprKind::kMap, tok_.pos);
    advance();
    while (!failed() && tok_.kind != Tok::kRBrace) {
      Entry en;
      en.id = ast_.next_id++;
      en.pos = tok_.pos;
      en.key = expr();
      if (failed() || !expect(Tok::kColon, "':'")) return nullptr;
      en.value = expr();
      if (failed()) return nullptr;
      m->entries.push_back(std::move(en));
      if (tok_.kind != Tok::kComma) break;
      advance();
    }
    if (!expect(Tok::kRBrace, "'}'")) return nullptr;
    return m;
  }

  std::string_view src_;
  Lexer lex_;
  const MacroRegistry& macros_;
  const ParseOptions& opts_;
  Ast& ast_;
  Token tok_;
  std::string err_;
  // Shared by Depth, for recursion, and Chain, for loops, so both count against max_depth
  // together.
  int depth_ = 0;
  size_t nodes_ = 0;
  // Holds a real offset just while an expander runs.
  int32_t call_pos_ = -1;
};

// Height of the tree, without recursion; false when above the limit.
bool withinDepth(const Expr& root, int limit) {
  // Each stack item pairs a node with its level, the root being 1. With a limit of 2, a + b
  // passes, but a + b + c has leaves on level 3 and is refused.
  std::vector<std::pair<const Expr*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    const Expr* e = stack.back().first;
    int d = stack.back().second;
    stack.pop_back();
    if (d > limit) return false;
    auto push = [&](const ExprPtr& c) {
      if (c) stack.push_back({c.get(), d + 1});
    };
    // Every kind of child has to be pushed here; one that is left out would escape the depth
    // check.
    push(e->target);
    for (const auto& a : e->args) push(a);
    for (const auto& en : e->entries) {
      push(en.key);
      push(en.value);
    }
    push(e->iter_range);
    push(e->accu_init);
    push(e->loop_cond);
    push(e->loop_step);
    push(e->result);
  }
  return true;
}

}  // namespace

Result<Ast> Parse(std::string_view text, const MacroRegistry& macros, const ParseOptions& options) {
  // The size is compared in bytes before the text is copied or parsed.
  if (text.size() > options.max_expression_size)
    return Error("expression is " + std::to_string(text.size()) + " bytes, more than the limit of " +
                 std::to_string(options.max_expression_size));
  Ast ast;
  // The Ast gets its own copy first, and the parser reads from that copy, so positions in the
  // nodes are offsets into ast.source.
  ast.source = std::string(text);
  Parser p(ast.source, macros, options, ast);
  ExprPtr root = p.parseAll();
  // Has to come before root is used, since a failed parse returns null.
  if (p.failed()) return Error(p.errorText());
  // Macros add a few levels of their own beyond what the parser counted.
  if (!withinDepth(*root, options.max_depth + 8))
    return Error("expression nesting exceeds " + std::to_string(options.max_depth) + " levels");
  ast.root = std::move(root);
  return ast;
}

}  // namespace ferni::lib::cel
