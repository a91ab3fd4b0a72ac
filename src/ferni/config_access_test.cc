#include "ferni/config_access.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"

namespace ferni {
namespace {

namespace json = lib::json;

class ConfigAccess : public ::testing::Test {
 protected:
  void SetUp() override { load(R"({"apps":{"http":{"servers":{"a":{"routes":[1,2,[3,4]]}}}}})"); }
  void load(std::string_view doc) {
    root_ = json::Value::MakeObject();
    json::ParseOptions opts;
    opts.numbers_as_double = true;
    root_.set("config", json::Parse(doc, opts).value());
  }
  std::string get(std::string_view path) {
    std::string out;
    lib::Error err = unsyncedConfigAccess(root_, "GET", path, "", &out);
    return err ? "error: " + err.message() : out;
  }
  lib::Error change(std::string_view method, std::string_view path, std::string_view body) {
    return unsyncedConfigAccess(root_, method, path, body, nullptr);
  }
  static int status(const lib::Error& err) {
    const APIError* api = lib::As<APIError>(err);
    return api ? api->http_status : 0;
  }
  json::Value root_;
};

TEST_F(ConfigAccess, Reads) {
  EXPECT_EQ(get("/config/apps/http/servers/a/routes/0"), "1\n");
  EXPECT_EQ(get("/config/apps/missing"), "null\n");
  EXPECT_EQ(get("/config/apps/none/x"), "error: invalid traversal path at: config/apps/none/x");
  // an element of an array inside an array: the walk just ends
  EXPECT_EQ(get("/config/apps/http/servers/a/routes/2/0"), "");
  EXPECT_EQ(get("/config/apps/http/servers/a/routes/7"),
            "error: [/config/apps/http/servers/a/routes/7] array index out of bounds: 7");
  EXPECT_EQ(get("/"), "error: no traversable path");
  load("null");
  EXPECT_EQ(get("/config/"), "null\n");
}

TEST_F(ConfigAccess, CanonicalIndexes) {
  for (std::string_view bad : {"01", "+1", "-0"}) {
    lib::Result<int64_t> r = parseCanonicalArrayIndex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "non-canonical array index");
  }
  EXPECT_EQ(parseCanonicalArrayIndex("").error().message(), "empty index");
  EXPECT_EQ(parseCanonicalArrayIndex("-1").value(), -1);
  lib::Error err = change("PATCH", "/config/apps/http/servers/a/routes/-1", "5");
  EXPECT_EQ(err.message(), "[/config/apps/http/servers/a/routes/-1] array index out of bounds: -1");
}

TEST_F(ConfigAccess, ArrayEdits) {
  const std::string routes = "/config/apps/http/servers/a/routes";
  ASSERT_FALSE(change("POST", routes + "/...", "[5,6]"));
  EXPECT_EQ(get(routes), "[1,2,[3,4],5,6]\n");
  ASSERT_FALSE(change("POST", routes, "[7]"));  // without "..." the array is one element
  EXPECT_EQ(get(routes + "/5"), "[7]\n");
  ASSERT_FALSE(change("POST", routes + "/99", "8"));  // the index is not looked at
  EXPECT_EQ(get(routes + "/6"), "8\n");
  EXPECT_EQ(change("POST", routes + "/...", "9").message(), "final element is not an array");

  ASSERT_FALSE(change("PUT", routes + "/0", "0"));
  EXPECT_EQ(get(routes + "/0"), "0\n");
  ASSERT_FALSE(change("PUT", routes + "/8", "\"end\""));  // index == length appends
  EXPECT_EQ(get(routes + "/8"), "\"end\"\n");
  EXPECT_EQ(change("PUT", routes + "/10", "1").message(), "[" + routes + "/10] array index out of bounds: 10");
  ASSERT_FALSE(change("PATCH", routes + "/1", "true"));
  ASSERT_FALSE(change("DELETE", routes + "/0", ""));
  EXPECT_EQ(get(routes + "/0"), "true\n");
}

TEST_F(ConfigAccess, MemberEdits) {
  ASSERT_FALSE(change("PUT", "/config/apps/tls/automation", R"({"x":1})"));  // intermediate objects made
  EXPECT_EQ(get("/config/apps/tls"), R"({"automation":{"x":1}})" "\n");
  EXPECT_EQ(change("POST", "/config/apps/pki/a", "1").message(), "invalid traversal path at: config/apps/pki/a");

  lib::Error exists = change("PUT", "/config/apps/tls", "{}");
  EXPECT_EQ(status(exists), 409);
  EXPECT_EQ(exists.message(), "[/config/apps/tls] key already exists: tls");
  EXPECT_EQ(status(change("PUT", "/config/", "{}")), 409);  // "config" always exists

  lib::Error missing = change("PATCH", "/config/apps/nope", "1");
  EXPECT_EQ(status(missing), 404);
  EXPECT_EQ(missing.message(), "[/config/apps/nope] key does not exist: nope");
  EXPECT_EQ(status(change("DELETE", "/config/apps/nope", "")), 404);
  ASSERT_FALSE(change("DELETE", "/config/apps/tls", ""));
  EXPECT_EQ(get("/config/apps/tls"), "null\n");
  EXPECT_EQ(change("COPY", "/config/apps/x", "").message(), "unrecognized method COPY");
}

TEST_F(ConfigAccess, BodiesAndOutput) {
  lib::Error bad = change("POST", "/config/x", "{");
  EXPECT_EQ(bad.message().rfind("decoding request body: ", 0), 0u) << bad.message();
  EXPECT_NE(bad.message().find(", at offset "), std::string::npos);
  // generic documents are written with sorted members, doubles and escapes
  ASSERT_FALSE(change("POST", "/config", R"({"b":"<&>","a":9007199254740993,"c":1.50})"));
  EXPECT_EQ(get("/config"), R"({"a":9007199254740992,"b":"\u003c\u0026\u003e","c":1.5})" "\n");
}

TEST(RemoveMetaFields, RemovesMembersNotText) {
  EXPECT_EQ(RemoveMetaFields(R"({"a":1, "@id":"x", "b":2})").value(), R"({"a":1,"b":2})");
  EXPECT_EQ(RemoveMetaFields(R"({"@id": 5})").value(), "{}");
  EXPECT_EQ(RemoveMetaFields(R"({"a":[{"@id":"n","v":1e5}],"s":"\"@id\": 1"})").value(),
            R"({"a":[{"v":1e5}],"s":"\"@id\": 1"})");
  EXPECT_FALSE(RemoveMetaFields("{"));
}

}  // namespace
}  // namespace ferni
