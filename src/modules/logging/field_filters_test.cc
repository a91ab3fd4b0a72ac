/*
 * Loads each filter from its module name and a JSON config, hands it one log field, and compares
 * what comes out with an expected text. Where the field type matters, the result goes through a
 * real JSON encoder and the written line is compared; where only the text matters, the tests call
 * `mask` or `rewrite` on the concrete class. Limits and bad settings are checked through the error
 * of a failed load. MultiRegexpFilter is also built by hand, which leaves out provisioning and so
 * shows what Validate says without it.
 */
#include "modules/logging/field_filters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/log/core.h"
#include "lib/log/test_util.h"
#include "modules/logging/test_support.h"

namespace ferni::logging {
namespace {

using namespace ferni::logging::testing;
using ::testing::ElementsAre;
namespace log = lib::log;

// What a field becomes once written: the JSON members it produces.
std::string written(const log::Field& f) {
  auto out = std::make_shared<log::MemoryWriter>();
  log::EncoderConfig c;
  // With these three keys empty the line holds nothing but the tested field, so a deleted field is
  // seen as {}.
  c.time_key.clear();
  c.level_key.clear();
  c.message_key.clear();
  log::Logger(log::NewCore(log::NewJSONEncoder(c), out, log::Level::kInfo)).Info("", f);
  std::string line = out->text();
  // Drops the line ending, so that expected texts need none; the check is there because pop_back
  // on an empty string is undefined.
  if (!line.empty()) line.pop_back();
  return line;
}

// `name` is only the last part of the module id. Module and LogFieldFilter are unrelated bases, so
// getting from one to the other takes a dynamic cast. If that gives null the failure is recorded
// but null is still returned, since EXPECT does not stop the test.
std::shared_ptr<LogFieldFilter> filter(std::string_view name, std::string_view json) {
  auto m = load<Module>(lib::Sprintf("ferni.logging.encoders.filter.%s", name), json);
  auto f = std::dynamic_pointer_cast<LogFieldFilter>(m);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// "abc" has a digest that starts with the bytes ba 78 16 bf, hence 8 digits. Empty text is hashed
// like any other text, not passed through.
TEST(Hash, FirstFourBytesOfSHA256) {
  EXPECT_EQ(hash("abc"), "ba7816bf");
  EXPECT_EQ(hash(""), "e3b0c442");
}

struct FilterCase {
  std::string name;
  std::string filter;
  std::string json;
  log::Field field;
  std::string want;  // the written field
};

// At namespace scope, so it outlives each field that the table builds from it.
const std::vector<std::string> kHeaderValues = {"a", "b"};

TEST(FieldFilters, Table) {
  // Hash edits texts only, so the number 5 stays, while replace turns a field of another type into
  // a string. In "$1x" the group name is read as `1x`, which does not exist and gives nothing:
  // "a1b" becomes "ab". An empty pattern matches before, between and after the characters, hence
  // "-a-b-". The multi_regexp row shows that each operation works on the previous result: "ab"
  // becomes "bb", then "cc".
  const std::vector<FilterCase> cases = {
      {"delete a string", "delete", "{}", log::String("k", "v"), "{}"},
      {"delete an object", "delete", "{}", log::Strings("k", kHeaderValues), "{}"},
      {"hash a string", "hash", "{}", log::String("k", "abc"), R"({"k":"ba7816bf"})"},
      {"hash an empty string", "hash", "{}", log::String("k", ""), R"({"k":"e3b0c442"})"},
      {"hash leaves numbers", "hash", "{}", log::Int("k", 5), R"({"k":5})"},
      {"hash each header value", "hash", "{}", log::Strings("k", kHeaderValues),
       lib::Sprintf(R"({"k":["%s","%s"]})", hash("a"), hash("b"))},
      {"replace", "replace", R"({"value":"x"})", log::Int("k", 5), R"({"k":"x"})"},
      {"replace without a value", "replace", "{}", log::String("k", "v"), R"({"k":""})"},
      {"rename", "rename", R"({"name":"n"})", log::Strings("k", kHeaderValues), R"({"n":["a","b"]})"},
      {"rename without a name", "rename", "{}", log::String("k", "v"), R"({"":"v"})"},
      {"regexp with groups", "regexp", R"j({"regexp":"(\\d+)","value":"[$1]"})j", log::String("k", "a1b22"),
       R"({"k":"a[1]b[22]"})"},
      {"regexp with an unknown group", "regexp", R"j({"regexp":"(\\d+)","value":"$1x"})j", log::String("k", "a1b"),
       R"({"k":"ab"})"},
      {"regexp, empty pattern", "regexp", R"({"value":"-"})", log::String("k", "ab"), R"({"k":"-a-b-"})"},
      {"multi_regexp in order", "multi_regexp",
       R"({"operations":[{"regexp":"a","value":"b"},{"regexp":"b","value":"c"}]})", log::String("k", "ab"),
       R"({"k":"cc"})"},
  };
  for (const FilterCase& c : cases) {
    std::shared_ptr<LogFieldFilter> f = filter(c.filter, c.json);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(written(f->Filter(c.field)), c.want) << c.name;
  }
}

// Both sides are checked after filtering: the result has the masked list (a mask of 8 keeps only
// the first number), and the caller's vector still has the full addresses. A filter that masked
// the list in place would fail the second check.
TEST(FieldFilters, FiltersDoNotChangeWhatTheyAreGiven) {
  std::vector<std::string> values = {"1.2.3.4", "5.6.7.8"};
  std::shared_ptr<LogFieldFilter> f = filter("ip_mask", R"({"ipv4_cidr":8})");
  const log::Field result = f->Filter(log::Strings("k", values));
  EXPECT_EQ(written(result), R"({"k":["1.0.0.0","5.0.0.0"]})");
  EXPECT_THAT(values, ElementsAre("1.2.3.4", "5.6.7.8"));
}

TEST(IPMask, Table) {
  auto both = filter("ip_mask", R"({"ipv4_cidr":16,"ipv6_cidr":32})");
  auto v4only = filter("ip_mask", R"({"ipv4_cidr":24})");
  auto none = filter("ip_mask", "{}");
  // `mask` is not part of LogFieldFilter, so the filter is cast down to its class. The cast is
  // unchecked and is right only because each filter passed in was loaded as ip_mask.
  auto mask = [](const std::shared_ptr<LogFieldFilter>& f, std::string_view text) {
    return static_cast<IPMaskFilter&>(*f).mask(text);
  };
  // A mask of 16 keeps 203.0 and clears the rest, and the port is put back. List items are trimmed
  // and joined again with ", ", and items that are no address, such as backend-7, stay. An IPv4
  // address written inside an IPv6 one gets the IPv4 mask, and an address with a zone is left
  // alone. An empty port loses its colon. A family with no mask configured gives "<nil>", not the
  // full address.
  struct Case {
    std::shared_ptr<LogFieldFilter> f;
    std::string in, want;
  } cases[] = {
      {both, "203.0.113.45", "203.0.0.0"},
      {both, "203.0.113.45:8080", "203.0.0.0:8080"},
      {both, "[2001:db8:1234::1]:443", "[2001:db8::]:443"},
      {both, "2001:db8:1234::1", "2001:db8::"},
      {both, "203.0.113.45,198.51.100.7", "203.0.0.0, 198.51.0.0"},
      {both, " 203.0.113.45 ,  backend-7 ", "203.0.0.0, backend-7"},
      {both, "backend-7", "backend-7"},
      {both, "::ffff:203.0.113.45", "203.0.0.0"},
      {both, "fe80::1%eth0", "fe80::1%eth0"},
      {both, "1.2.3.4:", "1.2.0.0"},
      {v4only, "2001:db8::1", "<nil>"},
      {v4only, "10.1.2.3", "10.1.2.0"},
      {none, "10.1.2.3:80", "<nil>:80"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask(c.f, c.in), c.want) << c.in;
}

// A mask of 128 keeps each bit, so only the spelling can change: lower case, no leading zeros, and
// one run of zero groups written as "::". Of two equally long runs the first is shortened, and a
// single zero group stays "0".
TEST(IPMask, RFC5952Forms) {
  auto keep_all = filter("ip_mask", R"({"ipv6_cidr":128})");
  auto& f = static_cast<IPMaskFilter&>(*keep_all);
  EXPECT_EQ(f.mask("2001:0DB8:0:0:1:0:0:1"), "2001:db8::1:0:0:1");
  EXPECT_EQ(f.mask("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1");
  EXPECT_EQ(f.mask("::1"), "::1");
  EXPECT_EQ(f.mask("::"), "::");
}

// Both ends of each range are accepted, and 0 is a valid setting that means no mask. The values
// just outside the range fail while the module is loaded, before a field is filtered.
TEST(IPMask, MaskRanges) {
  EXPECT_FALSE(loadError("ferni.logging.encoders.filter.ip_mask", R"({"ipv4_cidr":0,"ipv6_cidr":128})"));
  EXPECT_FALSE(loadError("ferni.logging.encoders.filter.ip_mask", R"({"ipv4_cidr":32})"));
  EXPECT_THAT(loadError("ferni.logging.encoders.filter.ip_mask", R"({"ipv4_cidr":33})").message(),
              ::testing::HasSubstr("invalid IPv4 mask: 33 (must be between 0 and 32)"));
  EXPECT_THAT(loadError("ferni.logging.encoders.filter.ip_mask", R"({"ipv4_cidr":-1})").message(),
              ::testing::HasSubstr("invalid IPv4 mask: -1 (must be between 0 and 32)"));
  EXPECT_THAT(loadError("ferni.logging.encoders.filter.ip_mask", R"({"ipv6_cidr":129})").message(),
              ::testing::HasSubstr("invalid IPv6 mask: 129 (must be between 0 and 128)"));
}

TEST(MultiRegexp, Limits) {
  // Builds a config with n operations whose pattern is the letter a repeated pattern_len times; a
  // length of 0 gives the empty pattern.
  auto ops = [](size_t n, size_t pattern_len) {
    std::string json = R"({"operations":[)";
    for (size_t i = 0; i < n; i++) {
      if (i) json += ",";
      json += lib::Sprintf(R"({"regexp":"%s","value":"x"})", std::string(pattern_len, 'a'));
    }
    return json + "]}";
  };
  // Each limit is tried at its last allowed value and one past it: 50 and 51 operations, 1000 and
  // 1001 bytes. The pattern numbers in the messages count from 0.
  const std::string id = "ferni.logging.encoders.filter.multi_regexp";
  EXPECT_FALSE(loadError(id, ops(50, 1)));
  EXPECT_THAT(loadError(id, ops(51, 1)).message(),
              ::testing::HasSubstr("too many regexp operations: 51 (maximum 50 allowed)"));
  EXPECT_FALSE(loadError(id, ops(1, 1000)));
  EXPECT_THAT(loadError(id, ops(1, 1001)).message(),
              ::testing::HasSubstr("regexp pattern 0 too long: 1001 characters (maximum 1000)"));
  EXPECT_THAT(loadError(id, ops(1, 0)).message(), ::testing::HasSubstr("regexp pattern 0 cannot be empty"));
  EXPECT_THAT(loadError(id, "{}").message(),
              ::testing::HasSubstr("multi_regexp filter requires at least one operation"));
  EXPECT_THAT(loadError(id, R"j({"operations":[{"regexp":"(","value":""}]})j").message(),
              ::testing::HasSubstr("compiling regexp pattern 0 ((): error parsing regexp"));

  // AddOperation checks the same limits by itself, so a filter filled by hand is refused its 51st
  // operation at once. An Error that tests false means success.
  MultiRegexpFilter m;
  for (int i = 0; i < 50; i++) ASSERT_FALSE(m.AddOperation("a", "b"));
  EXPECT_EQ(m.AddOperation("a", "b").message(), "cannot add operation: maximum 50 operations allowed");
  MultiRegexpFilter n;
  EXPECT_EQ(n.AddOperation("", "b").message(), "regexp pattern cannot be empty");
  EXPECT_EQ(n.AddOperation(std::string(1001, 'a'), "b").message(),
            "regexp pattern too long: 1001 characters (maximum 1000)");
  // AddOperation stores the pattern without compiling it and Provision is not run here, so
  // Validate stops at pattern 0.
  ASSERT_FALSE(n.AddOperation("a", "b"));
  EXPECT_EQ(n.Validate().message(), "regexp pattern 0 not compiled (call Provision first)");
}

TEST(MultiRegexp, BoundsTheText) {
  auto f = std::dynamic_pointer_cast<MultiRegexpFilter>(
      filter("multi_regexp", R"({"operations":[{"regexp":"nomatch","value":""},{"regexp":"a","value":"aa"}]})"));
  // No pattern changes this text, so the cut from 1,500,000 to 1,000,000 bytes comes from the
  // input limit alone. Below, 600,000 bytes pass that limit, double to 1,200,000 and are cut after
  // the replacement.
  const std::string big(1'500'000, 'b');
  EXPECT_EQ(f->rewrite(big).size(), 1'000'000u);
  // An expanding replacement is cut again.
  EXPECT_EQ(f->rewrite(std::string(600'000, 'a')).size(), 1'000'000u);
}

// ---- query, cookie, set_cookie ----

TEST(QueryFilter, Table) {
  // The query is parsed and written anew even with no actions: keys come out sorted, "flag"
  // becomes "flag=" and %7e becomes "~". Actions run in order on the same parameter, so both id
  // values become x and then the hash of x. A replace adds no absent parameter, and deleting the
  // last one also removes the "?". Pairs with a ";" or a bad escape are dropped, whereas a URI
  // that cannot be parsed as a whole is returned unchanged.
  struct Case {
    std::string actions, in, want;
  } cases[] = {
      {R"([{"type":"delete","parameter":"ref"}])", "/search?ref=abc&q=x", "/search?q=x"},
      {"[]", "/p?b=2&a=1", "/p?a=1&b=2"},
      {"[]", "/p?flag", "/p?flag="},
      {"[]", "/p", "/p"},
      {"[]", "/p?", "/p?"},
      {R"([{"type":"delete","parameter":"a"}])", "/p?a=1", "/p"},
      {R"([{"type":"replace","parameter":"absent","value":"x"}])", "/p?a=1", "/p?a=1"},
      {R"([{"type":"replace","parameter":"id","value":"x"},{"type":"hash","parameter":"id"}])", "/p?id=1&id=2",
       "/p?id=" + hash("x") + "&id=" + hash("x")},
      {"[]", "/p?q=a+b%21&x=%7e", "/p?q=a+b%21&x=~"},
      {"[]", "/p?a=1;b=2&c=3", "/p?c=3"},
      {"[]", "https://h.example/p?b=1&a=2#frag", "https://h.example/p?a=2&b=1#frag"},
      {"[]", "/p?a=%zz&b=1", "/p?b=1"},
      {"[]", "/bad%zz?b=1&a=2", "/bad%zz?b=1&a=2"},
      {"[]", "1:2/x?b=1&a=2", "1:2/x?b=1&a=2"},
      {"[]", "/p\x01?b=1&a=2", "/p\x01?b=1&a=2"},
  };
  for (const Case& c : cases) {
    auto f = std::dynamic_pointer_cast<QueryFilter>(filter("query", R"({"actions":)" + c.actions + "}"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->rewrite(c.in), c.want) << c.in;
  }
}

TEST(CookieFilter, Table) {
  // All header values are joined into one list element, and deleting each cookie leaves an empty
  // list, not an empty string. A part without "=" is taken as a name with an empty value. Cookies
  // with an invalid name or a backslash in the value are dropped, and a value with a space is
  // quoted. Only the first action that matches a cookie applies, so replace wins over the later
  // delete, unlike in the query filter.
  struct Case {
    std::string actions;
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {R"([{"type":"hash","name":"pref"}])", {"pref=abc; theme=dark", "lang=en"},
       R"({"k":["pref=ba7816bf; theme=dark; lang=en"]})"},
      {R"([{"type":"delete","name":"a"},{"type":"delete","name":"b"}])", {"a=1; b=2"}, R"({"k":[]})"},
      {"[]", {"REDACTED"}, R"({"k":["REDACTED="]})"},
      {R"([{"type":"replace","name":"s","value":"x y"}])", {"s=1"}, R"({"k":["s=\"x y\""]})"},
      {"[]", {R"(q="quoted")", "bad name=1; ok=2", "v=a\\b"}, R"({"k":["q=\"quoted\"; ok=2"]})"},
      {R"([{"type":"replace","name":"a","value":"1"},{"type":"delete","name":"a"}])", {"a=0"}, R"({"k":["a=1"]})"},
  };
  for (const Case& c : cases) {
    auto f = filter("cookie", R"({"actions":)" + c.actions + "}");
    EXPECT_EQ(written(f->Filter(log::Strings("k", c.in))), c.want) << c.actions;
  }
  // The field is a plain string, not a list, so it stays as it is even though its text matches the
  // delete action.
  auto f = filter("cookie", R"({"actions":[{"type":"delete","name":"a"}]})");
  EXPECT_EQ(written(f->Filter(log::String("k", "a=1"))), R"({"k":"a=1"})");
}

TEST(SetCookieFilter, Table) {
  // Each line is edited by itself and only the value changes: quotes and spaces around it survive,
  // as in "id= 7 ;" becoming "id= x ;". The hash is taken without the quotes, which is why "abc"
  // in quotes gives the same digits as in the Hash test. A line without "=" names no cookie and is
  // kept.
  struct Case {
    std::string actions;
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {R"([{"type":"delete","name":"id"}])", {"id=1; Path=/", "other=2"}, R"({"k":["other=2"]})"},
      {R"([{"type":"replace","name":"id","value":"x"}])", {"id=1; Path=/"}, R"({"k":["id=x; Path=/"]})"},
      {R"([{"type":"replace","name":"id","value":"x"}])", {R"(id="1"; Path=/)"}, R"({"k":["id=\"x\"; Path=/"]})"},
      {R"([{"type":"replace","name":"id","value":"x"}])", {"id= 7 ; Path=/"}, R"({"k":["id= x ; Path=/"]})"},
      {R"([{"type":"hash","name":"id"}])", {R"(id="abc")"}, R"({"k":["id=\"ba7816bf\""]})"},
      {R"([{"type":"delete","name":"id"}])", {"noequals"}, R"({"k":["noequals"]})"},
  };
  for (const Case& c : cases) {
    auto f = filter("set_cookie", R"({"actions":)" + c.actions + "}");
    EXPECT_EQ(written(f->Filter(log::Strings("k", c.in))), c.want) << c.in[0];
  }
}

TEST(ActionFilters, InvalidActionType) {
  for (const char* name : {"query", "cookie", "set_cookie"}) {
    // The query filter calls the name of its target "parameter", the two cookie filters call it
    // "name".
    const std::string key = std::string(name) == "query" ? "parameter" : "name";
    // The first action is valid and the second is not, so a check that stopped after the first
    // would let this config load.
    Error err = loadError(lib::Sprintf("ferni.logging.encoders.filter.%s", name),
                          lib::Sprintf(R"({"actions":[{"type":"hash","%s":"a"},{"type":"mask","%s":"b"}]})", key, key));
    EXPECT_THAT(err.message(), ::testing::HasSubstr("invalid action type")) << name;
  }
}

}  // namespace
}  // namespace ferni::logging
