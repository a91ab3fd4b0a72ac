/*
 * Runs the adapter with a stub server type in place of a real one, so the tests see how parsing,
 * setup, encoding and the layout warning fit together. The stub's output shows which file name the
 * tokens carried, and its special keys trigger a warning or a failure on demand.
 */
#include "ferniconfig/voviridod/adapter.h"

#include <gtest/gtest.h>

#include "lib/json/value.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// A server type that lists each block's keys with the file of its first key,
// fails on a block keyed "fail", and warns on a block keyed "warn".
class ListServerType final : public ServerType {
 public:
  SetupResult Setup(const std::vector<ServerBlock>& blocks, const AdapterOptions&) const override {
    SetupResult r;
    lib::json::Value sites = lib::json::Value::MakeArray();
    for (const ServerBlock& b : blocks) {
      for (const Token& key : b.keys) {
        if (key.text == "warn") r.warnings.push_back(Warning{.file = key.file, .line = key.line, .message = "w"});
        // The loop goes on after a failure, so the result has both an error and a filled document;
        // the adapter must then drop the document.
        if (key.text == "fail") r.error = lib::Error("setup failed");
        sites.push(key.text + "@" + key.file);
      }
    }
    lib::json::Value doc = lib::json::Value::MakeObject();
    doc.set("sites", std::move(sites));
    r.config = ConfigDocument(std::move(doc));
    return r;
  }
};

const std::string kUnformatted = "Voviridod input is not formatted; run 'ferni fmt --overwrite' to fix inconsistencies";

Adapter listAdapter() { return Adapter(std::make_shared<ListServerType>()); }

TEST(AdapterTest, AdaptsThroughTheServerType) {
  AdaptResult r = listAdapter().Adapt("<a> {\n}\n", {});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.json, R"({"sites":["\u003ca\u003e@Voviridod"]})");
  EXPECT_TRUE(r.warnings.empty());

  r = listAdapter().Adapt("a {\n}\n", {{"filename", std::string("sites.conf")}});
  EXPECT_EQ(r.json, R"({"sites":["a@sites.conf"]})");
  // An empty name counts as no name, so the default is used.
  r = listAdapter().Adapt("a {\n}\n", {{"filename", std::string()}});
  EXPECT_EQ(r.json, R"({"sites":["a@Voviridod"]})");
}

TEST(AdapterTest, Failures) {
  EXPECT_EQ(Adapter(nullptr).Adapt("a", {}).error.message(), "no server type");

  AdaptResult parse = listAdapter().Adapt("a {\n\timport nope.conf\n}\n", {});
  // The position is that of the import line inside the block, not of the block's start.
  EXPECT_EQ(parse.error.message(), "File to import not found: nope.conf, at Voviridod:2");
  EXPECT_TRUE(parse.json.empty());

  AdaptResult setup = listAdapter().Adapt("warn {\n}\nfail {\n}\n", {{"filename", std::string("f")}});
  EXPECT_EQ(setup.error.message(), "setup failed");
  EXPECT_TRUE(setup.json.empty());
  // The warning from setup survives the error. No layout warning can join it, because the adapter
  // returns before that check.
  EXPECT_EQ(setup.warnings, (std::vector<Warning>{{.file = "f", .line = 1, .message = "w"}}));
}

TEST(AdapterTest, UnformattedInputWarns) {
  AdaptResult r = listAdapter().Adapt("warn {\n  x\n}", {{"filename", std::string("f")}});
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.warnings, (std::vector<Warning>{{.file = "f", .line = 1, .message = "w"},
                                              {.file = "f", .line = 2, .message = kUnformatted}}));
}

TEST(AdapterTest, FormattingDifference) {
  EXPECT_FALSE(FormattingDifference("f", "a {\n\tb\n}\n"));
  // Windows line endings alone do not count as a difference.
  EXPECT_FALSE(FormattingDifference("f", "a {\r\n\tb\r\n}\r\n"));
  auto last_line = FormattingDifference("f", "a {\n\tb\n}");
  ASSERT_TRUE(last_line);
  EXPECT_EQ(last_line->line, 3);
  EXPECT_EQ(last_line->message, kUnformatted);
  auto third = FormattingDifference("Voviridod", "a {\n\tb\n\t\tc\n}\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (Warning{.file = "Voviridod", .line = 3, .message = kUnformatted}));
}

}  // namespace
}  // namespace ferni::ferniconfig::voviridod
