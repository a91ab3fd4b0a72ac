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

}  // namespace
}  // namespace ferni::fernihttp
