// Helpers shared by the expression language's tests: an env with variables
// of every kind and the extension libraries, their values, and a runner that
// plans each expression with and without optimizing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace ferni::lib::cel::celtest {

// An implementation that returns its first argument.
#define CEL_FN_IDENTITY [](std::span<const Value> a, EvalContext&) -> Value { return a[0]; }

inline std::shared_ptr<const Env> fullEnv(std::vector<EnvOption> extra = {}) {
  std::vector<EnvOption> opts = {
      Variable("i", Type::Int()),
      Variable("u", Type::Uint()),
      Variable("s", Type::String()),
      Variable("d", Type::Dyn()),
      Variable("m", Type::Map(Type::String(), Type::Int())),
      Variable("l", Type::List(Type::Int())),
      Variable("a.b.c", Type::String()),
      Variable("missing", Type::Int()),
      Strings(),
      Bindings(),
      Lists(),
      Math(),
  };
  for (auto& o : extra) opts.push_back(std::move(o));
  auto env = Env::New(std::move(opts));
  EXPECT_TRUE(env.ok()) << env.error().message();
  return *env;
}

inline MapActivation vars() {
  MapActivation a;
  a.set("i", Value::Int(5))
      .set("u", Value::Uint(7))
      .set("s", Value::String("héllo"))
      .set("d", Value::Int(1))
      .set("m", Value::Map({{Value::String("a"), Value::Int(1)}, {Value::String("b"), Value::Int(2)}}))
      .set("l", Value::List({Value::Int(3), Value::Int(1), Value::Int(2)}))
      .set("a.b.c", Value::String("dotted"));
  return a;
}

// Compiles, plans (with and without optimizing) and evaluates; returns the
// result's debug text or "error: <message>" / "compile: <message>".
inline std::string run(const std::shared_ptr<const Env>& env, const std::string& expr, const Activation& act,
                bool optimize = false) {
  auto ast = env->compile(expr);
  if (!ast.ok()) return "compile: " + ast.error().message();
  std::vector<ProgramOption> po;
  if (optimize) po.push_back(Optimize());
  auto prg = env->program(*ast, po);
  if (!prg.ok()) return "plan: " + prg.error().message();
  Value v = prg->eval(act);
  if (v.isError()) return "error: " + v.error().message();
  return v.debugString();
}

struct Case {
  const char* expr;
  const char* want;  // debug text, or a prefix like "error: division by zero"
};

inline void runTable(const std::vector<Case>& cases, const std::shared_ptr<const Env>& env) {
  MapActivation act = vars();
  for (const auto& c : cases) {
    for (bool opt : {false, true}) {
      std::string got = run(env, c.expr, act, opt);
      std::string want = c.want;
      if (want.starts_with("error: ") || want.starts_with("compile: ") || want.starts_with("plan: "))
        EXPECT_TRUE(got.starts_with(want)) << c.expr << " gave " << got << " want " << want;
      else
        EXPECT_EQ(got, want) << c.expr << (opt ? " (optimized)" : "");
    }
  }
}

}  // namespace ferni::lib::cel::celtest
