// A planned route condition evaluates without touching the heap.
#include <gtest/gtest.h>

#include "lib/base/count_allocations_test_util.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace ferni::lib::cel {
namespace {

// Plans one route condition with Optimize and expects zero heap allocations while it is evaluated.
// The activation answers lookups with borrowed strings, so its members must outlive the
// evaluation. Env, plan and activation are built before the counted section, where they may
// allocate freely.
class RouteVars final : public Activation {
 public:
  std::string path = "/api/v1/items/42";
  // At 28 characters this exceeds the inline buffer of the common std::string implementations, so
  // a copy would allocate and show in the count.
  std::string host = "service.internal.example.com";
  bool resolve(std::string_view name, Value& out) const override {
    if (name == "req_path") out = Value::BorrowedString(path);
    else if (name == "method") out = Value::BorrowedString("GET");
    else if (name == "host") out = Value::BorrowedString(host);
    else return false;
    return true;
  }
};

TEST(CelAlloc, RouteExpressionEvaluatesWithoutAllocating) {
  auto env = Env::New({Variable("req_path", Type::String()), Variable("method", Type::String()),
                       Variable("host", Type::String()), Strings()});
  ASSERT_TRUE(env.ok());
  auto ast = (*env)->compile(
      R"(req_path.startsWith("/api") && method in ["GET","HEAD"] && size(host) < 100 && )"
      R"(!host.contains("..") && {"a": 1}["a"] == 1 && [1, 2].exists(x, x == 2))");
  ASSERT_TRUE(ast.ok()) << ast.error().message();
  auto prg = (*env)->program(*ast, {Optimize()});
  ASSERT_TRUE(prg.ok());
  RouteVars vars;
  bool result = false;
  size_t n = testing::AllocationsOfRepeat([&] { result = prg->eval(vars).boolValue(); });
  // A true result proves that the whole && chain held, so the zero below does not come from an
  // evaluation that stopped early.
  EXPECT_TRUE(result);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace ferni::lib::cel
