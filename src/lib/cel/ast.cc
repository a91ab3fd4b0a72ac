/*
 * Copies and walks expression trees, and gives a parsed expression's type and the line and column
 * of an offset. CloneExpr and VisitExpr each name every child of Expr by hand, so a new child
 * field has to be added to both. Both recurse, so the call stack grows with the nesting of the
 * tree.
 */
#include "lib/cel/ast.h"

namespace ferni::lib::cel {

ExprPtr CloneExpr(const Expr& e) {
  auto c = std::make_unique<Expr>();
  c->id = e.id;
  c->pos = e.pos;
  c->kind = e.kind;
  c->constant = e.constant;
  c->name = e.name;
  c->test_only = e.test_only;
  // An absent child, such as the target of a global call, stays null in the copy.
  auto cl = [](const ExprPtr& p) { return p ? CloneExpr(*p) : nullptr; };
  c->target = cl(e.target);
  for (const auto& a : e.args) c->args.push_back(cl(a));
  for (const auto& en : e.entries) {
    Entry n;
    n.id = en.id;
    n.pos = en.pos;
    n.field = en.field;
    n.key = cl(en.key);
    n.value = cl(en.value);
    c->entries.push_back(std::move(n));
  }
  c->iter_var = e.iter_var;
  c->accu_var = e.accu_var;
  c->iter_range = cl(e.iter_range);
  c->accu_init = cl(e.accu_init);
  c->loop_cond = cl(e.loop_cond);
  c->loop_step = cl(e.loop_step);
  c->result = cl(e.result);
  return c;
}

void VisitExpr(const Expr& e, const std::function<void(const Expr&)>& fn) {
  fn(e);
  auto visit = [&](const ExprPtr& c) {
    if (c) VisitExpr(*c, fn);
  };
  visit(e.target);
  for (const auto& a : e.args) visit(a);
  for (const auto& en : e.entries) {
    visit(en.key);
    visit(en.value);
  }
  visit(e.iter_range);
  visit(e.accu_init);
  visit(e.loop_cond);
  visit(e.loop_step);
  visit(e.result);
}

Type Ast::resultType() const {
  if (!checked || !root) return Type::Dyn();
  auto it = types.find(root->id);
  return it == types.end() ? Type::Dyn() : it->second;
}

std::string Ast::location(int32_t pos) const {
  int line = 1, col = 1;
  // A negative pos gives 1:1, and one beyond the source stops at its end.
  for (int32_t i = 0; i < pos && static_cast<size_t>(i) < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes add no column: in "é+x" the x is at byte 3 but at 1:3.
      ++col;
    }
  }
  return std::to_string(line) + ":" + std::to_string(col);
}

}  // namespace ferni::lib::cel
