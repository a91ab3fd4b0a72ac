/*
 * Checks the method matcher from both ends: its decision on a request, and the ways its list is
 * read and written. The matching table can skip Provision, which separates the upper-casing done
 * there from the exact comparison done per request. The second test follows a list through JSON,
 * Provision and the configuration reader.
 */
#include "modules/fernihttp/matchers/method.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using fernihttp::testing::JSONOf;
using fernihttp::testing::MakeRequest;
using fernihttp::testing::Tokens;

TEST(MatchMethod, Matching) {
  struct Case {
    std::vector<std::string> methods;
    bool provision;
    std::string method;
    bool want;
  };
  const Case cases[] = {
      {{"GET", "HEAD"}, true, "HEAD", true},
      {{"GET", "HEAD"}, true, "POST", false},
      // Provisioning upper-cases; matching is byte for byte.
      {{"get"}, true, "GET", true},
      {{"get"}, false, "GET", false},
      {{"GET"}, true, "get", false},
      {{"PURGE"}, true, "PURGE", true},
      {{}, true, "GET", false},
  };
  for (const Case& c : cases) {
    MatchMethod m;
    m.methods = c.methods;
    Context ctx;
    if (c.provision) {
      // An error converts to true, so ASSERT_FALSE here means that the call succeeded.
      ASSERT_FALSE(m.Provision(ctx));
    }
    lib::http::Request r = MakeRequest(c.method, "/");
    lib::Result<bool> got = m.MatchWithError(r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.method;
    // Both entry points must agree, since callers may use either.
    EXPECT_EQ(m.Match(r), c.want) << c.method;
  }
}

TEST(MatchMethod, JSONAndVoviridod) {
  MatchMethod m;
  ASSERT_FALSE(lib::json::StrictUnmarshalJSON(R"(["get","POST"])", m));
  EXPECT_EQ(JSONOf(m), R"(["get","POST"])");
  Context ctx;
  ASSERT_FALSE(m.Provision(ctx));
  // Provision rewrites the list itself, so the JSON form changes from "get" to "GET" with it.
  EXPECT_EQ(JSONOf(m), R"(["GET","POST"])");
  // The JSON form is a bare list; an object is refused.
  EXPECT_TRUE(lib::json::StrictUnmarshalJSON(R"({"GET":true})", m));
  EXPECT_TRUE(GetModule("http.matchers.method").ok());

  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  const Case cases[] = {
      {"method get POST\nmethod PUT", R"(["get","POST","PUT"])"},
      {"method GET {\n  POST\n}", "malformed method matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = Tokens(c.text);
    MatchMethod parsed;
    lib::Error err = parsed.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : JSONOf(parsed), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
