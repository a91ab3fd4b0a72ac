/*
 * Checks that a route survives the trip through JSON and that its module fields are described in
 * the form the loader reads. No module is loaded and nothing is provisioned, so Empty is tested on
 * the raw fields only.
 */
#include "modules/fernihttp/route.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp {
namespace {

TEST(Route, JSONFormAndEmptiness) {
  struct Case {
    std::string json;
    bool empty;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"group":"g"})", false},
      {R"({"match":[{"path":["/a"]}]})", false},
      {R"({"handle":[{"handler":"vars"}]})", false},
      {R"({"terminal":true})", false},
      {R"({"group":"g","match":[{"host":["a"],"path":["/b"]}],"handle":[{"handler":"vars"}],"terminal":true})",
       false},
  };
  for (const Case& c : cases) {
    Route route;
    // A returned error converts to true, so false here means the text was accepted.
    ASSERT_FALSE(lib::json::StrictUnmarshalJSON(c.json, route)) << c.json;
    EXPECT_EQ(route.Empty(), c.empty) << c.json;
    EXPECT_EQ(*lib::json::Marshal(route), c.json);  // declared order, empty members left out
  }
  Route unknown;
  EXPECT_EQ(lib::json::StrictUnmarshalJSON(R"({"matcher":[]})", unknown).message(), R"(json: unknown field "matcher")");
}

TEST(Route, ModuleFieldsForTheLoader) {
  const lib::json::RecordDesc& rd = lib::json::RecordOf<Route>();
  // The tags come from the field list in route.h; handle also names the member that picks each
  // module.
  EXPECT_EQ(rd.field("match")->moduleTag(), "namespace=http.matchers");
  EXPECT_EQ(rd.field("match")->shape(), lib::json::FieldShape::kRawMapList);
  EXPECT_EQ(rd.field("handle")->moduleTag(), "namespace=http.handlers inline_key=handler");
  EXPECT_EQ(rd.field("handle")->shape(), lib::json::FieldShape::kRawList);
}

}  // namespace
}  // namespace ferni::fernihttp
