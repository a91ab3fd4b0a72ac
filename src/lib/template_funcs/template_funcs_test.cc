/*
 * Calls the library's functions directly, without a template, and compares results in a form that
 * shows their kinds. Most checks are table rows: runTable looks each function up by name through
 * call and turns the result into text with dump. A row whose wanted text starts with "error: "
 * expects a failure instead. Checks that don't fit a row, such as sizes of large results or two
 * values that must differ, use call themselves. The time test fixes the zone and the clock before
 * it runs its rows.
 */
#include "lib/template_funcs/template_funcs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/time/clock.h"
#include "lib/time/scoped_tz_for_test.h"

namespace ferni::lib::tmpl {
namespace {

using ::testing::HasSubstr;

// A type-revealing form of a value, independent of how the engine prints:
// "text" for strings, 1 for ints, 1u for uints, 1.5f for floats, [a b] for
// lists, {k:v} for maps.
std::string dump(const Value& v) {
  // Kinds that print alike must stay apart here: the integer 1, the unsigned 1u and the string "1"
  // give different texts, so a function that returns the right number in the wrong kind fails its
  // row.
  switch (v.kind()) {
    case Value::Kind::kNil:
      return "nil";
    case Value::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.integer());
    case Value::Kind::kUint:
      return std::to_string(v.unsignedInteger()) + "u";
    case Value::Kind::kFloat:
      return FormatFloat(v.floating(), 'g', -1) + "f";
    case Value::Kind::kString:
      return Quote(v.string());
    case Value::Kind::kList: {
      std::string out = "[";
      // The opening bracket alone has size 1, so the first element gets no space before it. The
      // map case below works the same way.
      for (const Value& e : v.list()) out += (out.size() > 1 ? " " : "") + dump(e);
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, e] : v.map()) out += (out.size() > 1 ? " " : "") + k + ":" + dump(e);
      return out + "}";
    }
    case Value::Kind::kTime:
      return "time(" + v.time().String() + ")";
    // Functions and objects show only their type name, so two different ones can't be told apart
    // by a dump.
    default:
      return std::string(v.TypeName());
  }
}

// An unknown name gives a message without the "name: " prefix, so a misspelt function fails its
// row even when the row expects an error.
Result<Value> call(const std::string& fn, std::vector<Value> args) {
  const FuncMap& funcs = TextFunctions();
  auto it = funcs.find(fn);
  if (it == funcs.end()) return Error("no function " + fn);
  // The vector is a by-value parameter, so it lives until the function has returned even if Args
  // only refers to it.
  return it->second(Args(args));
}

// want: the dump of the result, or "error: <part of the message>".
struct Case {
  std::string fn;
  std::vector<Value> args;
  std::string want;
};

// A failed ASSERT in here returns from runTable only: the remaining rows are skipped, but the
// calling test carries on with whatever follows the table.
void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string label = c.fn;
    for (const Value& a : c.args) label += " " + dump(a);
    // Some rows pass a megabyte of text, so the label is cut to keep failure output readable.
    SCOPED_TRACE(label.substr(0, 200));
    Result<Value> r = call(c.fn, c.args);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r.ok()) << "got " << dump(*r).substr(0, 200);
      // The marker "error: " is 7 characters long; what follows it must occur somewhere in the
      // message.
      EXPECT_THAT(r.error().message(), HasSubstr(c.want.substr(7)));
      // Every failing row also checks that the message starts with the function's own name, so the
      // rows themselves needn't repeat it.
      EXPECT_TRUE(r.error().message().starts_with(c.fn + ": ")) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(dump(*r), c.want);
    }
  }
}

// Taking a List makes the inner braces of a row a single list argument, so L({}) is one empty list
// and not an absence of arguments.
Value L(List l) { return Value(std::move(l)); }
Value M(Map m) { return Value(std::move(m)); }

// Text positions count characters. In substr a negative start reads as 0, a negative end or one
// past the text as its end, and a start at or beyond the end gives "". A negative trunc keeps the
// tail, so -2 of "héllo" is "lo". trimPrefix removes one occurrence, turning "x-x-y" into "x-y".
// Both join and quote skip nil, which is why four elements give "a, 1, true".
TEST(TemplateFuncsTest, Strings) {
  // The size rows sit at the edge of the limit: 8,388,609 copies of "ab" make 16,777,218 bytes,
  // two too many, and an indent of 16,777,216 before "a" is one too many. Repeating "" 2^62 times
  // is fine, as the result has 0 bytes. An empty search text in replace matches around each
  // character, so "ab" becomes "-a-b-". The last, empty line of an indented text is indented too.
  runTable({
      {"upper", {"héllo wörld"}, R"("HÉLLO WÖRLD")"},
      {"upper", {"a\xff"}, R"("A\xff")"},  // a bad byte passes through
      {"lower", {"ÀB-Ç"}, R"("àb-ç")"},
      {"upper", {nullptr}, R"("")"},         // a missing value reads as ""
      {"upper", {42}, R"("42")"},
      {"upper", {L({"a"})}, "error: expected a string, got list"},
      {"upper", {}, "error: wrong number of arguments: want 1, got 0"},
      {"title", {"hello wide-world, don't stop éa 1st"}, R"("Hello Wide-World, Don't Stop Éa 1st")"},
      {"trim", {" \t x y \n"}, R"("x y")"},
      {"trimPrefix", {"x-", "x-x-y"}, R"("x-y")"},
      {"trimPrefix", {"z", "x-y"}, R"("x-y")"},
      {"trimSuffix", {".gz", "a.tar.gz"}, R"("a.tar")"},
      {"replace", {"a", "bb", "banana"}, R"("bbbnbbnbb")"},
      {"replace", {"", "-", "ab"}, R"("-a-b-")"},
      {"contains", {"nan", "banana"}, "true"},
      {"contains", {"x", "banana"}, "false"},
      {"hasPrefix", {"ba", "banana"}, "true"},
      {"hasSuffix", {"ba", "banana"}, "false"},
      {"split", {",", "a,b,,c"}, R"({_0:"a" _1:"b" _2:"" _3:"c"})"},
      {"split", {",", ""}, R"({_0:""})"},
      {"split", {"", "hé"}, R"({_0:"h" _1:"é"})"},
      {"join", {", ", L({"a", 1, nullptr, true})}, R"("a, 1, true")"},
      {"join", {",", L({})}, R"("")"},
      {"join", {",", "solo"}, R"("solo")"},
      {"join", {",", M({{"a", 1}})}, "error: expected a list, got map"},
      {"join", {",", L({L({})})}, "error: expected a string, got list"},
      {"substr", {1, 3, "héllo"}, R"("él")"},  // characters, not bytes
      {"substr", {-5, 2, "hello"}, R"("he")"},
      {"substr", {2, -1, "hello"}, R"("llo")"},
      {"substr", {2, 99, "hello"}, R"("llo")"},
      {"substr", {4, 2, "hello"}, R"("")"},
      {"substr", {9, 12, "hello"}, R"("")"},
      {"substr", {"1", "2", "hello"}, R"("e")"},
      {"substr", {"x", 2, "hello"}, R"(error: "x" is not an integer)"},
      {"trunc", {3, "héllo"}, R"("hél")"},
      {"trunc", {-2, "héllo"}, R"("lo")"},
      {"trunc", {9, "hi"}, R"("hi")"},
      {"trunc", {-9, "hi"}, R"("hi")"},
      {"trunc", {0, "hi"}, R"("")"},
      {"trunc", {1.5, "hi"}, "error: 1.5 is not an integer"},
      {"repeat", {3, "ab"}, R"("ababab")"},
      {"repeat", {0, "ab"}, R"("")"},
      {"repeat", {-1, "ab"}, "error: negative count"},
      {"repeat", {int64_t{1} << 62, ""}, R"("")"},
      {"repeat", {int64_t{1} << 40, "ab"}, "error: exceeds the limit"},
      {"repeat", {kMaxFuncResultBytes / 2 + 1, "ab"}, "error: exceeds the limit"},
      {"indent", {2, "a\nb\n"}, R"("  a\n  b\n  ")"},
      {"indent", {0, "a"}, R"("a")"},
      {"indent", {-1, "a"}, "error: negative count"},
      {"indent", {kMaxFuncResultBytes, "a"}, "error: exceeds the limit"},
      {"quote", {"a\"b", 1, nullptr, "\n"}, R"("\"a\\\"b\" \"1\" \"\\n\"")"},
      {"quote", {}, R"("")"},
      {"squote", {"a", "b c"}, R"("'a' 'b c'")"},
  });
}

// Each row passes modest arguments whose result would be large, so it is the result that has to be
// measured, not the input.
TEST(TemplateFuncsTest, AmplifyingStringFunctionsAreBounded) {
  const std::string big(1 << 20, 'a');
  // The first row would give 32 MiB, twice the limit. With an empty search text there are
  // 1,048,577 insertions of 16 bytes on top of the text itself. The join row has 19,999 separators
  // of 1,024 bytes, about 20 MB. The split row makes 100,001 parts, one over the list limit.
  runTable({
      // 1 MiB of "a", each replaced by 32 bytes
      {"replace", {"a", std::string(32, 'x'), big}, "error: exceeds the limit"},
      {"replace", {"", std::string(16, 'x'), big}, "error: exceeds the limit"},  // inserts between characters
      {"join", {std::string(1 << 10, ','), L(List(20000, Value("x")))}, "error: exceeds the limit"},
      {"split", {"", std::string(kMaxFuncListLen + 1, 'a')}, "error: elements exceed the limit"},
      {"regexReplaceAll", {"", big, std::string(32, 'x')}, "error: exceeds the limit"},
      {"regexReplaceAll", {"(a+)", big, "$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1"}, "error: exceeds the limit"},
  });
  // A large text with few matches is fine.
  Result<Value> r = call("regexReplaceAll", {"b", big + "b", std::string(100, 'x')});
  // Text length times replacement length would be about 100 MiB here, so a bound worked out from
  // the arguments alone would wrongly refuse this call.
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The one "b" goes and 100 bytes take its place.
  EXPECT_EQ(r->string().size(), big.size() + 100);
  r = call("replace", {"a", "b", big});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->string(), std::string(big.size(), 'b'));
}

// A nil subject reads as an empty list or map, while other wrong kinds are errors. Looking up an
// absent key with get gives "" and not nil, but first and last of an empty list give nil, as does
// coalesce when nothing is left to choose.
TEST(TemplateFuncsTest, ValuesAndCollections) {
  // The key "c" holds nil, which separates a key that is present from a value that is set: hasKey
  // must still say true.
  Value m = M({{"a", 1}, {"b", L({})}, {"c", nullptr}});
  // dict turns its keys into text, so 3 becomes "3". When keys gets several maps it merges them,
  // and "a", present in both, is listed once in sorted order. A list already at 100,000 elements
  // can't take one more.
  runTable({
      {"default", {"d", "given"}, R"("given")"},
      {"default", {"d", ""}, R"("d")"},
      {"default", {"d", 0}, R"("d")"},
      {"default", {"d", false}, R"("d")"},
      {"default", {"d", L({})}, R"("d")"},
      {"default", {"d", nullptr}, R"("d")"},
      {"default", {"d"}, R"("d")"},
      {"default", {"d", Time()}, R"("d")"},
      {"default", {"d", 0.5}, "0.5f"},
      {"empty", {M({})}, "true"},
      {"empty", {"0"}, "false"},
      {"empty", {uint64_t{0}}, "true"},
      {"empty", {Time::FromUnix(1)}, "false"},
      {"coalesce", {nullptr, "", 0, "x", "y"}, R"("x")"},
      {"coalesce", {nullptr, ""}, "nil"},
      {"ternary", {"yes", "no", true}, R"("yes")"},
      {"ternary", {"yes", "no", false}, R"("no")"},
      {"ternary", {"yes", "no", ""}, R"("no")"},
      {"list", {1, "a", nullptr}, R"([1 "a" nil])"},
      {"list", {}, "[]"},
      {"dict", {"b", 2, "a", 1, 3, true}, R"({3:true a:1 b:2})"},
      {"dict", {"a", 1, "a", 2}, "{a:2}"},  // the last value of a key wins
      {"dict", {"a"}, "error: odd number of arguments"},
      {"dict", {L({}), 1}, "error: a key must be a string, got list"},
      {"get", {m, "a"}, "1"},
      {"get", {m, "zz"}, R"("")"},
      {"get", {nullptr, "a"}, R"("")"},
      {"get", {L({}), "a"}, "error: expected a map, got list"},
      {"hasKey", {m, "c"}, "true"},
      {"hasKey", {m, "d"}, "false"},
      {"keys", {m}, R"(["a" "b" "c"])"},
      {"keys", {m, M({{"0", 1}, {"a", 2}})}, R"(["0" "a" "b" "c"])"},
      {"keys", {nullptr}, "[]"},
      {"keys", {"x"}, "error: expected a map, got string"},
      {"first", {L({1, 2})}, "1"},
      {"last", {L({1, 2})}, "2"},
      {"first", {L({})}, "nil"},
      {"last", {nullptr}, "nil"},
      {"first", {"ab"}, "error: expected a list, got string"},
      {"append", {L({1}), 2}, "[1 2]"},
      {"append", {nullptr, "x"}, R"(["x"])"},
      {"append", {L(List(kMaxFuncListLen, Value(1))), 2}, "error: elements exceed the limit"},
  });
  // append leaves the list it was given alone.
  Value base = L({1});
  // Had append written into storage it shares with base, the added 2 would show in the dump below.
  ASSERT_TRUE(call("append", {base, 2}).ok());
  EXPECT_EQ(dump(base), "[1]");
  // One argument more than the list limit must be refused.
  EXPECT_FALSE(call("list", std::vector<Value>(kMaxFuncListLen + 1)).ok());
}

// Arguments are converted before the sum, so 1, "2", 3.0, an unsigned 4 and nil add up to 10,
// while a bool is refused. atoi is the lenient one: text that isn't a whole number gives 0, where
// add reports an error.
TEST(TemplateFuncsTest, Arithmetic) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Division truncates toward zero: -7 by 2 is -3, and -7 mod 3 is -1 because -2 times 3 plus -1
  // is -7. The smallest integer divided by -1 would be 2^63, which doesn't fit, yet its remainder
  // is plainly 0. In C++ both operators are undefined for that pair, so each needs its own case.
  runTable({
      {"add", {1, 2, 3}, "6"},
      {"add", {1, "2", 3.0, uint64_t{4}, nullptr}, "10"},
      {"add", {kMax, 1}, "error: integer overflow"},
      {"add", {1, "x"}, R"(error: "x" is not an integer)"},
      {"add", {1, true}, "error: expected an integer, got bool"},
      {"add", {1, ~uint64_t{0}}, "error: out of the integer range"},
      {"add", {}, "error: want at least 1, got 0"},
      {"sub", {5, 7}, "-2"},
      {"sub", {kMin, 1}, "error: integer overflow"},
      {"sub", {1, 2, 3}, "error: want 2, got 3"},
      {"mul", {2, 3, 4}, "24"},
      {"mul", {kMax, 2}, "error: integer overflow"},
      {"div", {7, 2}, "3"},
      {"div", {-7, 2}, "-3"},
      {"div", {1, 0}, "error: division by zero"},
      {"div", {kMin, -1}, "error: integer overflow"},
      {"mod", {7, 3}, "1"},
      {"mod", {-7, 3}, "-1"},
      {"mod", {kMin, -1}, "0"},
      {"mod", {1, 0}, "error: division by zero"},
      {"max", {3, 9, -2}, "9"},
      {"min", {3, 9, -2}, "-2"},
      {"max", {4}, "4"},
      {"atoi", {"42"}, "42"},
      {"atoi", {"-7"}, "-7"},
      {"atoi", {" 42"}, "0"},
      {"atoi", {"4x"}, "0"},
      {"atoi", {"99999999999999999999"}, "0"},
      {"atoi", {nullptr}, "0"},
      {"atoi", {5}, "5"},
  });
}

TEST(TemplateFuncsTest, Conversions) {
  // fromJson answers malformed text with nil, whereas b64dec reports an error. Numbers take the
  // narrowest fitting kind: 1e2 is the integer 100, 18446744073709551615 is unsigned, and 1e999,
  // too large for a double, stays text. The row of 2,001 nested brackets is balanced, so it is its
  // depth that is refused. The "/" in the Base64 rows fixes the standard alphabet rather than the
  // URL one.
  runTable({
      {"toString", {12}, R"("12")"},
      {"toString", {"x"}, R"("x")"},
      {"toString", {true}, R"("true")"},
      {"toJson", {M({{"b", L({1, 2.5, nullptr, true})}, {"a", "<x&y>"}})},
       R"("{\"a\":\"\\u003cx\\u0026y\\u003e\",\"b\":[1,2.5,null,true]}")"},
      {"toJson", {"é\n"}, R"("\"é\\n\"")"},
      {"toJson", {std::numeric_limits<double>::quiet_NaN()}, "error: json: unsupported value: NaN"},
      {"toJson", {Value(Function([](Args) -> Result<Value> { return Value(); }))},
       "error: json: unsupported type: func"},
      {"fromJson", {R"({"a":[1,2.5,-3,1e2,18446744073709551615,"s",null,false],"b":{}})"},
       R"({a:[1 2.5f -3 100 18446744073709551615u "s" nil false] b:{}})"},
      {"fromJson", {"{bad"}, "nil"},
      {"fromJson", {""}, "nil"},
      {"fromJson", {"1e999"}, R"("1e999")"},
      {"fromJson", {"[" + std::string(2000, '[') + std::string(2001, ']')}, "nil"},
      {"b64enc", {"hello?"}, R"("aGVsbG8/")"},
      {"b64dec", {"aGVsbG8/"}, R"("hello?")"},
      {"b64dec", {"a"}, "error: illegal base64 data"},
      {"regexMatch", {"^a.c$", "abc"}, "true"},
      {"regexMatch", {"^a.c$", "abcd"}, "false"},
      {"regexMatch", {"(a", "abc"}, "error: error parsing regexp"},
      {"regexReplaceAll", {"a(x*)b", "-ab-axxb-", "${1}W"}, R"("-W-xxW-")"},
      {"regexReplaceAll", {"(?P<n>\\d+)", "a1b22", "<$n>"}, R"("a<1>b<22>")"},
      {"regexReplaceAll", {"x", "aaa", "y"}, R"("aaa")"},
  });
}

TEST(TemplateFuncsTest, JsonRoundTrip) {
  // 2^63 is the smallest value that needs the unsigned kind. A smaller unsigned number would come
  // back as a plain integer and the dumps would differ.
  Value v = M({{"list", L({1, -2, 2.5, "s", nullptr, true, M({{"k", "v"}})})}, {"u", uint64_t{1} << 63}});
  Result<Value> text = call("toJson", {v});
  ASSERT_TRUE(text.ok()) << text.error().message();
  Result<Value> back = call("fromJson", {*text});
  ASSERT_TRUE(back.ok());
  // This comparison carries the test: fromJson gives nil for bad text without an error, so the ok
  // check above would pass even then.
  EXPECT_EQ(dump(*back), dump(v));
}

TEST(TemplateFuncsTest, TimesAndIds) {
  // Central European time is one hour ahead of UTC in November, so 22:13:20 becomes 23:13:20 CET
  // in the first row.
  ScopedTZ tz(kCentralEuropeTZ);
  ManualClock clock(Time::FromUnix(1'700'000'000));  // 2023-11-14 22:13:20 UTC
  ScopedDefaultClock use(clock);
  // 3,724 seconds before the clock plus 0.4 leaves 3,723.6 seconds elapsed.
  Time t = Time::FromUnix(1'700'000'000 - 3724, 400'000'000);
  // Plain integers are accepted as Unix seconds, so 0 is Jan 1, 1970, but the text "2023" is
  // refused.
  runTable({
      {"date", {"2006-01-02 15:04:05 MST", Time::FromUnix(1'700'000'000)}, R"("2023-11-14 23:13:20 CET")"},
      {"date", {"Jan 2, 2006", 0}, R"("Jan 1, 1970")"},
      {"date", {"2006", "2023"}, "error: expected a time, got string"},
      {"ago", {t}, R"("1h2m4s")"},  // 1h2m3.6s rounds up
      {"ago", {Time::FromUnix(1'700'000'010)}, R"("-10s")"},
      {"ago", {1'700'000'000 - 59}, R"("59s")"},
      {"ago", {L({})}, "error: expected a time, got list"},
      {"now", {1}, "error: want 0, got 1"},
  });
  Result<Value> now = call("now", {});
  ASSERT_TRUE(now.ok());
  // The kind has to be right before the next lines read the value as a time.
  ASSERT_EQ(now->kind(), Value::Kind::kTime);
  EXPECT_EQ(now->time().Unix(), 1'700'000'000);
  // The manual clock keeps UTC, so CET here shows that now itself converts to local time.
  EXPECT_EQ(now->time().ZoneName(), "CET");

  Result<Value> a = call("uuidv4", {});
  Result<Value> b = call("uuidv4", {});
  ASSERT_TRUE(a.ok() && b.ok());
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
  // variant bits of a random UUID.
  EXPECT_TRUE(std::regex_match(a->string(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->string();
  EXPECT_NE(a->string(), b->string());
}

}  // namespace
}  // namespace ferni::lib::tmpl
