/*
 * Checks the value tree mostly through round trips: JSON text is parsed, examined or edited, then
 * compared as encoded or formatted text. The two helpers wrap Parse and Encode so that a failure
 * is recorded with its message and the test continues with a harmless default. Expected strings
 * also pin member order, since the encoder is asked to sort only in the dynamic map test.
 */
#include "lib/json/value.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "lib/base/format.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"

namespace ferni::lib::json {
namespace {

// On failure the test is marked failed and gets a null value, so a later typed access such as
// object() would abort.
Value parsed(std::string_view text, ParseOptions options = {}) {
  Result<Value> r = Parse(text, options);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return r.ok() ? std::move(*r) : Value();
}

std::string encoded(const Value& v, EncodeOptions options = {}) {
  Result<std::string> r = Encode(v, options);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

// The repeated "a" takes the value 4 but stays second, where it first appeared.
TEST(ValueTest, ObjectsKeepSourceOrderAndTheLastOfRepeatedNames) {
  Value v = parsed(R"({"z":1,"a":2,"m":3,"a":4})");
  ASSERT_EQ(v.object().size(), 3u);
  EXPECT_EQ(v.object()[0].name, "z");
  EXPECT_EQ(v.object()[1].name, "a");
  EXPECT_EQ(*v.find("a")->number().toInt64(), 4);
  EXPECT_EQ(v.object()[2].name, "m");

  // Large objects find repeats through an index; the rule is the same.
  std::string big = "{";
  // Names repeat every 40 numbers: k0 is written with 0, 40 and 80, and k39 with 39 and 79, so the
  // last values are 80 and 79.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Turns the trailing comma into the closing brace.
  big.back() = '}';
  Value b = parsed(big);
  ASSERT_EQ(b.object().size(), 40u);
  EXPECT_EQ(b.object()[0].name, "k0");
  EXPECT_EQ(*b.find("k0")->number().toInt64(), 80);
  EXPECT_EQ(*b.find("k39")->number().toInt64(), 79);
}

TEST(ValueTest, SpansGiveTheSourceTextByteForByte) {
  const std::string text = " {\"a\" :  [ 1 , 2.50 ] ,\n \"b\\u0041\": \"x\\ny\\u00e9\" , \"c\":{ } , \"d\": -0.0e-0 } ";
  Value v = parsed(text);
  // The outer object lies between one leading and one trailing space, hence offset 1 and size
  // minus 2.
  EXPECT_EQ(v.sourceIn(text), text.substr(1, text.size() - 2));
  EXPECT_EQ(v.find("a")->sourceIn(text), "[ 1 , 2.50 ]");
  EXPECT_EQ(v.find("a")->array()[1].sourceIn(text), "2.50");
  EXPECT_EQ(v.find("bA")->sourceIn(text), "\"x\\ny\\u00e9\"");
  EXPECT_EQ(v.find("bA")->string(), "x\ny\xC3\xA9");
  EXPECT_EQ(v.find("c")->sourceIn(text), "{ }");
  EXPECT_EQ(v.find("d")->sourceIn(text), "-0.0e-0");
  EXPECT_FALSE(Value(1).span().known());
}

TEST(ValueTest, Mutation) {
  Value v = parsed(R"({"a":1,"b":[1,2,3],"c":null})");
  v.set("a", "x");               // in place
  v.set("d", true);              // appended
  v.insert(0, "first", Value::MakeObject());
  EXPECT_TRUE(v.remove("c"));
  EXPECT_FALSE(v.remove("c"));
  std::optional<Value> taken = v.take("first");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->isObject());
  // With "first" and "c" gone the members are a, b, d, so index 1 lands between a and b.
  v.insert(1, "between", 0);

  // Taken after the last change to v's members, which could move them and leave the reference
  // dangling.
  Value& b = *v.find("b");
  b.insertAt(3, 4);  // at the end
  b.insertAt(0, 0);
  // The array is [0,1,2,3,4] at this point, so index 2 removes the 2 and leaves [0,1,3,4].
  b.removeAt(2);
  b.array()[0] = "zero";
  b.push(Value::MakeArray());
  EXPECT_EQ(encoded(v), R"({"a":"x","between":0,"b":["zero",1,3,4,[]],"d":true})");
  EXPECT_EQ(v.size(), 4u);
}

TEST(ValueTest, FindPath) {
  Value v = parsed(R"({"apps":{"http":{"routes":[{"handle":[{"handler":"vars"}]}]}},"10":{"x":1}})");
  auto find = [&](std::initializer_list<std::string_view> steps) {
    std::vector<std::string_view> path(steps);
    return FindPath(v, path);
  };
  const Value* h = find({"apps", "http", "routes", "0", "handle", "0", "handler"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->string(), "vars");
  // No steps gives the root itself, compared by address.
  EXPECT_EQ(find({}), &v);
  EXPECT_EQ(find({"10", "x"})->number().toInt64(), 1);  // a name that looks like an index
  // The misses that follow cover an index past the end, two non-canonical indexes, an absent name
  // and a step into a string.
  EXPECT_EQ(find({"apps", "http", "routes", "1"}), nullptr);
  EXPECT_EQ(find({"apps", "http", "routes", "00"}), nullptr);
  EXPECT_EQ(find({"apps", "http", "routes", "-1"}), nullptr);
  EXPECT_EQ(find({"apps", "none", "x"}), nullptr);
  EXPECT_EQ(find({"apps", "http", "routes", "0", "handle", "0", "handler", "deeper"}), nullptr);
}

TEST(ValueTest, RemoveMembersNamedCollectsPaths) {
  Value v = parsed(R"({"@id":"top","apps":{"http":{"servers":{"s":{"@id":7,"routes":[{"@id":"r0"},{"x":{"@id":"deep"}}]}}}}})");
  std::map<std::string, std::string> found;
  RemoveMembersNamed(v, "@id", "/config", [&](std::string_view path, Value id) {
    // The ids are strings or integers, so both are turned into text to serve as map keys.
    std::string key = id.isString() ? id.string() : std::to_string(*id.number().toInt64());
    found[key] = std::string(path);
  });
  const std::map<std::string, std::string> want = {
      {"top", "/config"},
      {"7", "/config/apps/http/servers/s"},
      {"r0", "/config/apps/http/servers/s/routes/0"},
      {"deep", "/config/apps/http/servers/s/routes/1/x"},
  };
  EXPECT_EQ(found, want);
  // Objects emptied by the removal stay in place as {}.
  EXPECT_EQ(encoded(v), R"({"apps":{"http":{"servers":{"s":{"routes":[{},{"x":{}}]}}}}})");
}

TEST(ValueTest, DefaultTextForm) {
  Value v = parsed(R"({"handler":5,"b":"x y","a":[1,2.5,null,true,{"k":1e21}],"e":{}})");
  EXPECT_EQ(Sprintf("%+v", v), "map[a:[1 2.5 <nil> true map[k:1e+21]] b:x y e:map[] handler:5]");
  EXPECT_EQ(Sprintf("%v", Value(int64_t{12345678})), "12345678");  // made in code as an integer
  // Beyond the range of a double only the source text is left to print.
  EXPECT_EQ(Sprintf("%v", parsed("1e400")), "1e400");
  EXPECT_EQ(Sprintf("%v", Value()), "<nil>");
}

// What loading a module named by an inline member needs: decode as a dynamic
// map, take the member out, write the rest back sorted, numbers as doubles.
TEST(ValueTest, DynamicMapRoundTrip) {
  ParseOptions dyn;
  // Without this, numbers would be written back from their source text and 1E21 would stay as it
  // is.
  dyn.numbers_as_double = true;
  EncodeOptions sorted;
  sorted.sort_keys = true;

  Value v = parsed(R"({"handler":"vars","b":2,"a":1})", dyn);
  std::optional<Value> name = v.take("handler");
  ASSERT_TRUE(name && name->isString());
  EXPECT_EQ(name->string(), "vars");
  EXPECT_EQ(encoded(v, sorted), R"({"a":1,"b":2})");

  Value n = parsed(R"({"big":9007199254740993,"e":1E21,"f":0.0000001,"g":1.50,"h":-0,"s":"<&>"})", dyn);
  // 9007199254740993 is 2^53 + 1 and rounds to the even neighbour 9007199254740992. The sign of -0
  // survives because a double can hold it.
  EXPECT_EQ(encoded(n, sorted), R"({"big":9007199254740992,"e":1e+21,"f":1e-7,"g":1.5,"h":-0,"s":"\u003c\u0026\u003e"})");

  Value five = parsed(R"({"handler":5})", dyn);
  EXPECT_EQ(Sprintf("module name not specified with key '%s' in %+v", "handler", five),
            "module name not specified with key 'handler' in map[handler:5]");
}

TEST(ValueTest, Equality) {
  // White space and number spelling do not matter: 1 and 1.0 compare as doubles, and spans are
  // ignored. Member order does matter, as the next check shows.
  EXPECT_EQ(parsed(R"({"a":[1,"x",null]})"), parsed(R"( { "a" : [ 1.0 , "x" , null ] } )"));
  EXPECT_NE(parsed(R"({"a":1,"b":2})"), parsed(R"({"b":2,"a":1})"));
  EXPECT_EQ(parsed("1e400"), parsed("1e400"));
  EXPECT_NE(parsed("1e400"), parsed("2e400"));
  EXPECT_EQ(Value(uint64_t{5}), Value(5));
}

}  // namespace
}  // namespace ferni::lib::json
