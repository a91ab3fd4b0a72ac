#include "modules/fernihttp/request_state.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp {
namespace {

TEST(RequestState, VariablesAndContextLiveAsLongAsTheRequest) {
  lib::async::Ctx kept;
  {
    lib::http::Request r;
    RequestStateHandle st(r);
    EXPECT_EQ(StateOf(r), st.get());
    // Without a server the client address is unknown, but the names exist.
    ASSERT_NE(GetVar(r, "trusted_proxy"), nullptr);
    ASSERT_NE(GetVar(r, "client_ip"), nullptr);
    SetVar(r, "x", PlaceholderValue(std::string("1")));
    EXPECT_EQ(GetVar(r, "x")->text(), "1");
    SetVar(r, "x", PlaceholderValue());  // a null value deletes
    EXPECT_EQ(GetVar(r, "x"), nullptr);
    kept = st->Context();
    EXPECT_EQ(StateOf(kept), st.get());
  }
  // The state went back to the pool: a context kept longer finds none.
  EXPECT_EQ(StateOf(kept), nullptr);

  lib::http::Request next;
  RequestStateHandle st2(next);
  EXPECT_EQ(GetVar(next, "x"), nullptr);
  EXPECT_EQ(StateOf(kept), nullptr);
}

TEST(SetVar, StoresReplacesAndDeletes) {
  lib::http::Request r;
  RequestStateHandle st(r);
  SetVar(r, "a", PlaceholderValue(int64_t{1}));
  SetVar(r, "a", PlaceholderValue("two"));
  EXPECT_EQ(GetVar(r, "a")->text(), "two");
  // A null value for a name not present keeps the name, without value.
  SetVar(r, "b", PlaceholderValue());
  ASSERT_NE(GetVar(r, "b"), nullptr);
  EXPECT_TRUE(GetVar(r, "b")->IsNull());
  // For a present name it deletes.
  SetVar(r, "b", PlaceholderValue());
  EXPECT_EQ(GetVar(r, "b"), nullptr);
  // Through the request's context as well.
  SetVar(st->Context(), "c", PlaceholderValue(true));
  EXPECT_TRUE(GetVar(r, "c")->boolean());
  SetVar(st->Context(), "a", PlaceholderValue());
  EXPECT_EQ(GetVar(r, "a"), nullptr);

  // Without variables to set, nothing happens.
  lib::http::Request bare;
  SetVar(bare, "x", PlaceholderValue("1"));
  EXPECT_EQ(GetVar(bare, "x"), nullptr);
  SetVar(lib::async::Ctx(), "x", PlaceholderValue("1"));
}

// Removed and cleared names leave room behind that later names reuse: only
// the live names show, in the order they were set.
TEST(Vars, KeepOrderAndShowOnlyLiveNames) {
  auto names = [](const Vars& v) {
    std::string out;
    for (const Vars::Item& it : v) out += it.first + "=" + it.second.String() + ";";
    return out;
  };
  Vars v;
  v.Set("a", PlaceholderValue("1"));
  v.Set("b", PlaceholderValue("2"));
  v.Set("c", PlaceholderValue("3"));
  v.Delete("b");
  EXPECT_EQ(names(v), "a=1;c=3;");
  EXPECT_EQ(v.Find("b"), nullptr);
  v.Set("d", PlaceholderValue("4"));
  EXPECT_EQ(names(v), "a=1;c=3;d=4;");
  v.Clear();
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.Find("a"), nullptr);
  v.Set("a-much-longer-name-than-before", PlaceholderValue("5"));
  v.Set("c", PlaceholderValue());  // absent: kept without value
  EXPECT_EQ(names(v), "a-much-longer-name-than-before=5;c=;");
  v.Set("c", PlaceholderValue());  // present: deleted
  EXPECT_EQ(names(v), "a-much-longer-name-than-before=5;");
}

}  // namespace
}  // namespace ferni::fernihttp
