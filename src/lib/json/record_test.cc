/*
 * Checks how records declared with FERNI_JSON_FIELDS are decoded from JSON, encoded back, and
 * inspected through their field tables. Sample types come first, then tests that feed text to
 * StrictUnmarshalJSON, which reports unknown members, or to Unmarshal, which skips them, and
 * compare the resulting members or error message. Output is compared as exact text, so member
 * order, escaping and number spelling are all part of what is checked. The tests build their own
 * objects and share just the type declarations, the marshal helper and the field tables reached
 * through RecordOf.
 */
#include "lib/json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/format.h"
#include "lib/json/syntax_error.h"

namespace ferni::lib::json {
namespace {

// Both members are omitempty, so a default Inner encodes as {}. The tests use this to tell a
// present but empty record from an absent one.
struct Inner {
  std::string label;
  int32_t weight = 0;
};
FERNI_JSON_FIELDS(Inner, (label, "label", omitempty), (weight, "weight", omitempty));

enum class Color { kRed, kBlue };
// An enum cannot have member functions, so its JSON hooks are free functions. A null returns
// success without touching c, the same rule the built-in scalars follow, and an unknown name also
// leaves c as it was.
Error UnmarshalJSON(std::string_view raw, Color& c) {
  if (raw == "null") return {};
  if (raw == "\"red\"") c = Color::kRed;
  else if (raw == "\"blue\"") c = Color::kBlue;
  else return Errorf("unknown color %s", raw);
  return {};
}
// Appends to out and must supply its own quotes, since the result is placed in the document as a
// JSON value.
void MarshalJSON(std::string& out, const Color& c) { out += c == Color::kRed ? "\"red\"" : "\"blue\""; }

// Milliseconds written as a number or as a string like "5ms".
struct Millis {
  int64_t ms = 0;
  // The member-function form of the hook. Both spellings end in the same integer parse, so the
  // range of ms is that of a 64-bit integer either way.
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return {};
    // Strips the opening quote and the closing ms", four bytes in all: "250ms" is 7 bytes with its
    // quotes, and substr(1, 3) leaves 250. The shortest text that qualifies is 5 bytes; a bare
    // "ms" is 4, keeps its quotes and goes to the integer parser like that.
    if (raw.size() > 4 && raw.front() == '"' && raw.substr(raw.size() - 3) == "ms\"")
      raw = raw.substr(1, raw.size() - 4);
    if (!ParseIntLiteral(raw, 64, ms)) return Errorf("invalid duration %s", raw);
    return {};
  }
  // Writes a plain number whichever form was read, so "250ms" comes back as 250.
  void MarshalJSON(std::string& out) const { out += std::to_string(ms); }
  // Decides what omitempty means for this type: a zero duration is left out.
  bool IsEmptyJSON() const { return ms == 0; }
};

// Mixes scalars of several widths, containers, optional and pointer members, nested records, a
// free-form Value and two types with custom hooks, so one record can exercise them together.
struct Thing {
  std::string name;
  int64_t count = 0;
  bool enabled = false;
  double ratio = 0;
  uint8_t small = 0;
  float single = 0;
  std::vector<std::string> tags;
  std::map<std::string, int> weights;
  std::unordered_map<std::string, int> scores;
  std::optional<int> maybe;
  std::unique_ptr<Inner> inner_ptr;
  Inner inner;
  std::vector<Inner> inners;
  Value extra;
  Color color = Color::kRed;
  Millis timeout;
};
// The order of this list is the order of the output. Members without omitempty are written even at
// their zero value, so a default Thing gives count, inner and color and nothing else; adding
// omitempty to one of them changes the expected strings below.
FERNI_JSON_FIELDS(Thing,
                  (name, "name", omitempty),
                  (count, "count"),
                  (enabled, "enabled", omitempty),
                  (ratio, "ratio", omitempty),
                  (small, "small", omitempty),
                  (single, "single", omitempty),
                  (tags, "tags", omitempty),
                  (weights, "weights", omitempty),
                  (scores, "scores", omitempty),
                  (maybe, "maybe", omitempty),
                  (inner_ptr, "inner_ptr", omitempty),
                  (inner, "inner"),
                  (inners, "inners", omitempty),
                  (extra, "extra", omitempty),
                  (color, "color"),
                  (timeout, "timeout", omitempty));

// A configuration record with module fields of every shape.
struct Host {
  std::string id;
  RawJSON handler;
  std::vector<RawJSON> handlers;
  std::vector<std::vector<RawJSON>> handler_sets;
  RawJSONMap apps;
  std::vector<RawJSONMap> app_sets;
  std::map<std::string, RawJSON> by_label;
  std::map<std::string, std::string> labels;
};
// The first argument of module is the namespace and the optional second one the inline key;
// together they form the tag that FieldTableForLoaders compares. An empty namespace, as on apps,
// still marks the member as a module field.
FERNI_JSON_FIELDS(Host,
                  (id, "id", omitempty),
                  (handler, "handler", omitempty, module("http.handlers", "handler")),
                  (handlers, "handlers", omitempty, module("http.handlers", "handler")),
                  (handler_sets, "handler_sets", omitempty, module("http.handlers", "handler")),
                  (apps, "apps", omitempty, module("")),
                  (app_sets, "app_sets", omitempty, module("http.matchers")),
                  (by_label, "by_label", omitempty, module("ferni.storage", "module")),
                  (labels, "labels", omitempty));

struct Node {
  std::string name;
  std::vector<Node> children;
};
// The record contains a list of itself, so its field table has to refer to the type it is
// describing.
FERNI_JSON_FIELDS(Node, (name, "name"), (children, "children", omitempty));

struct Cased {
  int lower = 0;
  int upper = 0;
};
// Two names that differ in case alone, which makes the matching order visible: an exact match must
// win, and otherwise the earlier entry does.
FERNI_JSON_FIELDS(Cased, (lower, "key"), (upper, "KEY"));

// Encodes v and records a test failure if that does not work. It then returns an empty string
// instead of dereferencing a failed result, so the calling test can go on to its own comparison.
template <class T>
std::string marshal(const T& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(RecordTest, DecodesEveryKindOfMember) {
  Thing t;
  // The values sit on edges where they can: 255 is the largest uint8, the name needs an escape
  // decoded to two UTF-8 bytes, and the duration uses the string form of Millis.
  Error err = StrictUnmarshalJSON(R"({
    "name": "caf\u00e9", "count": -42, "enabled": true, "ratio": 0.25, "small": 255, "single": 1.5,
    "tags": ["a", "b"], "weights": {"x": 1, "y": 2}, "scores": {"s": 3}, "maybe": 7,
    "inner_ptr": {"label": "p"}, "inner": {"label": "i", "weight": 9},
    "inners": [{"label": "0"}, {"weight": 1}], "extra": {"any": [1, "two", null]},
    "color": "blue", "timeout": "250ms"
  })", t);
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here and throughout.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.name, "caf\xC3\xA9");
  EXPECT_EQ(t.count, -42);
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.ratio, 0.25);
  EXPECT_EQ(t.small, 255);
  EXPECT_EQ(t.single, 1.5f);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.weights, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(t.scores.at("s"), 3);
  EXPECT_EQ(t.maybe, 7);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run if
  // it is null.
  ASSERT_TRUE(t.inner_ptr);
  EXPECT_EQ(t.inner_ptr->label, "p");
  EXPECT_EQ(t.inner.label, "i");
  EXPECT_EQ(t.inner.weight, 9);
  ASSERT_EQ(t.inners.size(), 2u);
  EXPECT_EQ(t.inners[1].weight, 1);
  EXPECT_EQ(Sprintf("%v", t.extra), "map[any:[1 two <nil>]]");
  EXPECT_EQ(t.color, Color::kBlue);
  EXPECT_EQ(t.timeout.ms, 250);
}

TEST(RecordTest, MarshalWritesDeclaredOrderAndSortedMaps) {
  Thing t;
  EXPECT_EQ(marshal(t), R"({"count":0,"inner":{},"color":"red"})");

  t.name = "<b>&";
  t.count = 3;
  t.tags = {"x"};
  // An unordered_map has no fixed iteration order, so the encoder has to sort the keys for the
  // output to be predictable. The keys are given out of order to show that it does.
  t.scores = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  t.weights = {{"b", 1}, {"a", 2}};
  t.maybe = 0;  // present, so written although zero
  t.inner.weight = 2;
  t.timeout.ms = 5;
  // Must be written with the digits a float needs. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  t.single = 0.1f;
  EXPECT_EQ(marshal(t),
            R"({"name":"\u003cb\u003e\u0026","count":3,"single":0.1,"tags":["x"],"weights":{"a":2,"b":1},)"
            R"("scores":{"alpha":2,"mid":3,"zeta":1},"maybe":0,"inner":{"weight":2},"color":"red","timeout":5})");
}

TEST(RecordTest, RoundTrip) {
  // The text is already in the encoder's own form: declared order, no spaces, map keys sorted. It
  // also holds details that are easily lost: 1.50 keeps its trailing zero and b stays before a
  // inside extra, an empty inner_ptr stays present, and count is the lowest int64.
  const std::string text =
      R"({"name":"n\n\u2028","count":-9223372036854775808,"enabled":true,"ratio":1e-7,"small":7,)"
      R"("tags":["a",""],"weights":{"":0,"k":-1},"maybe":1,"inner_ptr":{},"inner":{"label":"l"},)"
      R"("inners":[{},{"weight":2147483647}],"extra":[1.50,{"b":null,"a":true}],"color":"blue","timeout":9})";
  Thing t;
  ASSERT_FALSE(StrictUnmarshalJSON(text, t));
  EXPECT_EQ(marshal(t), text);
}

TEST(RecordTest, UnknownMembersAreErrorsWhenStrict) {
  // Covers unknown names at the top level, in a nested record, in a list element and behind a
  // pointer. The message quotes the name with escapes, as x\"y shows, and a trailing space is
  // enough to make "weight " unknown, whereas "Label" is accepted because case is ignored.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"x","nope":1})", R"(json: unknown field "nope")"},
      {R"({"inner":{"label":"x","colour":"red"}})", R"(json: unknown field "colour")"},
      {R"({"inners":[{},{"x\"y":1}]})", R"(json: unknown field "x\"y")"},
      {R"({"inner_ptr":{"Label":"ok","weight ":1}})", R"(json: unknown field "weight ")"},
  };
  for (const auto& [text, want] : cases) {
    Thing t;
    Error err = StrictUnmarshalJSON(text, t);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), want);
    // The same texts must decode without error when unknown members are allowed.
    Thing lenient;
    EXPECT_FALSE(Unmarshal(text, lenient)) << text;
  }
  Thing t;
  // The skipped value holds a closing brace inside a string. Skipping has to respect string
  // boundaries, or decoding would resume in the wrong place and miss name.
  ASSERT_FALSE(Unmarshal(R"({"skip":{"deep":[1,{"x":"}"}]},"name":"after"})", t));
  EXPECT_EQ(t.name, "after");
}

TEST(RecordTest, NamesMatchExactlyFirstThenIgnoringCase) {
  Cased c;
  // KEY comes first in the document but is declared second, so the result shows that the exact
  // spelling decides and not the order of either.
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"KEY":1,"key":2})", c));
  EXPECT_EQ(c.lower, 2);
  EXPECT_EQ(c.upper, 1);
  Cased folded;
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"Key":5})", folded));
  EXPECT_EQ(folded.lower, 5);  // the first field that matches without case

  Thing u;
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"NAME":"x","Count":2,"INNER":{"Label":"y"}})", u));
  EXPECT_EQ(u.name, "x");
  EXPECT_EQ(u.count, 2);
  EXPECT_EQ(u.inner.label, "y");
  Cased kelvin;  // the Kelvin sign folds to k
  // The literal is split because e is a hex digit: written in one piece, \xAAe would be read as a
  // single, longer escape.
  ASSERT_FALSE(StrictUnmarshalJSON("{\"\xE2\x84\xAA" "ey\":3}", kelvin));
  EXPECT_EQ(kelvin.lower, 3);
}

TEST(RecordTest, SyntaxErrorsCarryTheirOffset) {
  Thing t;
  // Offsets count from 1 and include the offending byte: the brace is the seventh byte of the
  // text. The error wraps the plain message, which Unwrap returns without the offset.
  Error err = StrictUnmarshalJSON(R"({"a": })", t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid character '}' looking for beginning of value, at offset 7");
  ASSERT_TRUE(err.Unwrap());
  EXPECT_EQ(err.Unwrap().message(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(SyntaxErrorOffset(err), 7);

  // Syntax is checked before anything is decoded: a bad value after an
  // unknown member is still a syntax error.
  err = StrictUnmarshalJSON(R"({"nope": 1, "name": tru})", t);
  // The strict decoder would reject nope as unknown, yet the reported fault is the later one at
  // byte 24, where the brace stands in place of the e of true.
  EXPECT_EQ(err.message(), "invalid character '}' in literal true (expecting 'e'), at offset 24");

  // Input with no value at all gives ErrEOF, while input that stops inside a value gives
  // ErrUnexpectedEOF. A caller reading a sequence of values can thus tell a normal end from a
  // cut-off one.
  EXPECT_TRUE(StrictUnmarshalJSON("", t).sameAs(ErrEOF()));
  EXPECT_TRUE(StrictUnmarshalJSON(" \n\t", t).sameAs(ErrEOF()));
  EXPECT_TRUE(StrictUnmarshalJSON(R"({"name":"x")", t).sameAs(ErrUnexpectedEOF()));
  EXPECT_TRUE(StrictUnmarshalJSON(R"({"name":)", t).sameAs(ErrUnexpectedEOF()));

  // Whole-text decoding words the end of input as a syntax error.
  EXPECT_EQ(Unmarshal("", t).message(), "unexpected end of JSON input");
  EXPECT_EQ(Unmarshal(R"({"name":"x"} {})", t).message(), "invalid character '{' after top-level value");

  // Bytes after the first value are not examined.
  Thing first;
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"name":"x"} {"nope": !!!)", first));
  EXPECT_EQ(first.name, "x");

  // Nesting beyond the limit.
  std::string deep = R"({"extra":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The outer object takes one level, so 999 arrays fit under a limit of 1000 and the 1000th
  // bracket fails. Nine bytes precede the brackets, which puts it at offset 9 + 1000 = 1009.
  err = StrictUnmarshalJSON(deep, t);
  EXPECT_EQ(err.message(), "invalid character '[' exceeded max depth, at offset 1009");
}

TEST(RecordTest, TypeMismatches) {
  // The message gives the innermost record type followed by the full member path, as in
  // Inner.inner.weight; map keys join the path but list positions do not. A number's text is
  // quoted when the target is numeric but cannot hold it, and left out when the target is of
  // another kind. Integers accept no fraction or exponent, so 1e2 is refused although its value is
  // whole.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"count":"12"})", "json: cannot unmarshal string into field Thing.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Thing.count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into field Thing.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Thing.count of type int64"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field Thing.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Thing.small of type uint8"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into field Thing.ratio of type float64"},
      {R"({"single":1e39})", "json: cannot unmarshal number 1e39 into field Thing.single of type float32"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field Thing.enabled of type bool"},
      {R"({"name":{}})", "json: cannot unmarshal object into field Thing.name of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Thing.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field Thing.tags of type string"},
      {R"({"weights":[]})", "json: cannot unmarshal array into field Thing.weights of type map[string]int"},
      {R"({"weights":{"a":true}})", "json: cannot unmarshal bool into field Thing.weights.a of type int"},
      {R"({"inner":{"weight":"x"}})", "json: cannot unmarshal string into field Inner.inner.weight of type int"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Thing.inner of type Inner"},
      {R"({"inners":[{"label":1}]})", "json: cannot unmarshal number into field Inner.inners.label of type string"},
      {R"({"maybe":"x"})", "json: cannot unmarshal string into field Thing.maybe of type int"},
      {"[1]", "json: cannot unmarshal array into value of type Thing"},
      {R"({"color":"green"})", "unknown color \"green\""},  // a custom hook's error, unchanged
  };
  for (const auto& [text, want] : cases) {
    Thing t;
    Error err = StrictUnmarshalJSON(text, t);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), want) << text;
  }
  // Without a record around it there is no field to name, so the message speaks of a value and its
  // type.
  std::vector<int> ints;
  EXPECT_EQ(StrictUnmarshalJSON("{}", ints).message(), "json: cannot unmarshal object into value of type []int");
}

TEST(RecordTest, IntegerRanges) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The first argument just selects the integer type. A fresh copy is decoded into for each case,
  // so no result carries over to the next.
  auto check = [](auto zero, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      auto v = zero;
      EXPECT_EQ(StrictUnmarshalJSON(c.text, v).ok(), c.ok) << c.text;
    }
  };
  // Each limit is paired with its neighbour just outside. Negative zero is accepted for signed
  // types and refused for unsigned ones, since the minus sign itself does not fit there.
  check(int8_t{}, {{"127", true}, {"128", false}, {"-128", true}, {"-129", false}, {"-0", true}});
  check(uint16_t{}, {{"65535", true}, {"65536", false}, {"-0", false}, {"0", true}});
  check(int64_t{}, {{"-9223372036854775808", true}, {"-9223372036854775809", false}});
  check(uint64_t{}, {{"18446744073709551615", true}, {"18446744073709551616", false}});
  // Above, only success is checked; this confirms that the largest value arrives intact and is not
  // rounded or wrapped.
  uint64_t big = 0;
  ASSERT_FALSE(StrictUnmarshalJSON("18446744073709551615", big));
  EXPECT_EQ(big, UINT64_MAX);
}

TEST(RecordTest, NullLeavesScalarsAndEmptiesContainers) {
  // Every member starts with a non-default value so that the effect of null shows. Scalars, the
  // nested record and the hook types must keep theirs, while containers, the optional, the pointer
  // and the Value must be cleared.
  Thing t;
  t.name = "keep";
  t.count = 5;
  t.inner.label = "keep";
  t.tags = {"gone"};
  t.weights = {{"gone", 1}};
  t.maybe = 1;
  t.inner_ptr = std::make_unique<Inner>();
  t.extra = Value(1);
  t.color = Color::kBlue;
  t.timeout.ms = 3;
  ASSERT_FALSE(StrictUnmarshalJSON(
      R"({"name":null,"count":null,"inner":null,"tags":null,"weights":null,"maybe":null,"inner_ptr":null,)"
      R"("extra":null,"color":null,"timeout":null})",
      t));
  EXPECT_EQ(t.name, "keep");
  EXPECT_EQ(t.count, 5);
  EXPECT_EQ(t.inner.label, "keep");
  EXPECT_TRUE(t.tags.empty());
  EXPECT_TRUE(t.weights.empty());
  EXPECT_FALSE(t.maybe);
  EXPECT_FALSE(t.inner_ptr);
  EXPECT_TRUE(t.extra.isNull());
  EXPECT_EQ(t.color, Color::kBlue);
  EXPECT_EQ(t.timeout.ms, 3);

  // Decoding merges into what is there: maps keep other entries, records
  // keep members the document does not name.
  Thing m;
  m.weights = {{"a", 1}};
  m.inner.label = "kept";
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"weights":{"b":2},"inner":{"weight":1}})", m));
  EXPECT_EQ(m.weights, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(m.inner.label, "kept");
}

TEST(RecordTest, RawMembersKeepTheirTextByteForByte) {
  // Uneven spacing, an escape that could be decoded and a number with a trailing zero: any parse
  // and rewrite on the way in would change this text.
  const std::string handler = R"({ "handler" : "a\u0041<" ,"x":[1, 2.50 ], "y" : null })";
  const std::string text = R"({"handler": )" + handler + R"( , "handlers": [ {"a":1} ,null, "s" ], )"
                           R"("apps": {"http": {"servers" : {}}, "tls":{ }}, "by_label": {"k": 1e400}})";
  Host h;
  ASSERT_FALSE(StrictUnmarshalJSON(text, h));
  EXPECT_EQ(h.handler.text(), handler);
  ASSERT_EQ(h.handlers.size(), 3u);
  EXPECT_EQ(h.handlers[0].text(), R"({"a":1})");
  // A null inside a list of raw values is kept as the text null and still counts as an element.
  EXPECT_EQ(h.handlers[1].text(), "null");
  EXPECT_EQ(h.handlers[2].text(), R"("s")");
  EXPECT_EQ(h.apps.at("http").text(), R"({"servers" : {}})");
  EXPECT_EQ(h.apps.at("tls").text(), "{ }");
  // Too large for a double, but raw text is never converted to a number, so there is no range to
  // exceed.
  EXPECT_EQ(h.by_label.at("k").text(), "1e400");

  // Written back compacted, with < > & escaped.
  EXPECT_EQ(marshal(h),
            R"({"handler":{"handler":"a\u0041\u003c","x":[1,2.50],"y":null},"handlers":[{"a":1},null,"s"],)"
            R"("apps":{"http":{"servers":{}},"tls":{}},"by_label":{"k":1e400}})");

  // Building a RawJSON from broken text does not fail; the fault is reported when the value is
  // encoded.
  Host bad;
  bad.handler = RawJSON("{oops");
  Result<std::string> r = Marshal(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "json: invalid raw JSON: invalid character 'o' looking for beginning of object key string");

  // All members of Host are omitempty, so nothing remains to be written.
  Host empty;
  EXPECT_EQ(marshal(empty), "{}");
}

TEST(RecordTest, FieldTableForLoaders) {
  const RecordDesc& rd = RecordOf<Host>();
  EXPECT_EQ(rd.name(), "Host");
  std::vector<std::string> members;
  for (const FieldDesc& f : rd.fields()) members.emplace_back(f.member());
  EXPECT_EQ(members, (std::vector<std::string>{"id", "handler", "handlers", "handler_sets", "apps", "app_sets",
                                               "by_label", "labels"}));

  struct Want {
    std::string member, tag, type;
    FieldShape shape;
  };
  // An empty tag marks an ordinary member, for which isModuleField must be false. The tag of apps
  // is "namespace=" and not empty, so it counts as a module field even though its namespace is.
  // Shape separates raw content from other content: labels is a map too, but gets kOtherMap.
  const Want wants[] = {
      {"id", "", "string", FieldShape::kOther},
      {"handler", "namespace=http.handlers inline_key=handler", "json.RawJSON", FieldShape::kRaw},
      {"handlers", "namespace=http.handlers inline_key=handler", "[]json.RawJSON", FieldShape::kRawList},
      {"handler_sets", "namespace=http.handlers inline_key=handler", "[][]json.RawJSON", FieldShape::kRawListList},
      {"apps", "namespace=", "map[string]json.RawJSON", FieldShape::kRawMap},
      {"app_sets", "namespace=http.matchers", "[]map[string]json.RawJSON", FieldShape::kRawMapList},
      {"by_label", "namespace=ferni.storage inline_key=module", "map[string]json.RawJSON", FieldShape::kRawMap},
      {"labels", "", "map[string]string", FieldShape::kOtherMap},
  };
  for (const Want& w : wants) {
    const FieldDesc* f = rd.field(w.member);
    // Stops the test before f is dereferenced if the lookup finds nothing.
    ASSERT_NE(f, nullptr) << w.member;
    EXPECT_EQ(f->moduleTag(), w.tag) << w.member;
    EXPECT_EQ(f->isModuleField(), !w.tag.empty());
    EXPECT_EQ(f->typeName(), w.type) << w.member;
    EXPECT_EQ(f->shape(), w.shape) << w.member;
  }
  EXPECT_EQ(rd.field("nope"), nullptr);
  EXPECT_EQ(rd.field("handler")->inlineKey(), "handler");
  EXPECT_EQ(rd.field("apps")->moduleNamespace(), "");

  Host h;
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"handler":{"handler":"vars"},"handlers":[{}],"apps":{"http":{}}})", h));
  // get returns a pointer into the instance passed to it when the requested type is the declared
  // one, and null otherwise. The table itself holds no instance data, so one entry serves any
  // Host.
  const FieldDesc* handler = rd.field("handler");
  ASSERT_NE(handler->get<RawJSON>(&h), nullptr);
  EXPECT_EQ(handler->get<RawJSON>(&h)->text(), R"({"handler":"vars"})");
  EXPECT_EQ(handler->get<std::vector<RawJSON>>(&h), nullptr);  // not declared as a list
  const Host& ch = h;
  EXPECT_EQ(rd.field("handlers")->get<std::vector<RawJSON>>(&ch)->size(), 1u);
  EXPECT_EQ(rd.field("apps")->get<RawJSONMap>(&h)->count("http"), 1u);

  // Decoding through the table alone, as a loader does for an instance whose
  // type it knows only at run time.
  Host dyn;
  // The void pointer carries no type, so rd must describe the object it points to.
  void* instance = &dyn;
  EXPECT_EQ(StrictUnmarshalJSON(R"({"id":"x","nope":1})", rd, instance).message(), R"(json: unknown field "nope")");
  // Members are stored as they are met: id was set before the unknown one caused the error. A
  // failed decode can leave an instance partly filled.
  EXPECT_EQ(dyn.id, "x");
  ASSERT_FALSE(Unmarshal(R"({"id":"y","nope":1})", rd, instance));
  EXPECT_EQ(dyn.id, "y");

  // reset empties just the member it is called for, so handlers keeps its element.
  handler->reset(&h);
  rd.field("apps")->reset(&h);
  EXPECT_TRUE(h.handler.empty());
  EXPECT_TRUE(h.apps.empty());
  EXPECT_EQ(h.handlers.size(), 1u);
}

// Lists that may be given empty are declared optional; the field table looks
// through the optional for presence and for the shape loaders see.
struct Listed {
  // The optional adds a third state, absent, next to empty and filled. plain has no such wrapper,
  // so an empty list there is the same as none.
  std::optional<std::vector<std::string>> origins;
  std::optional<std::vector<RawJSON>> issuers;
  std::vector<std::string> plain;
  int32_t port = 0;
};
FERNI_JSON_FIELDS(Listed, (origins, "origins", omitempty),
                  (issuers, "issuers", omitempty, module("tls.issuance", "module")), (plain, "plain", omitempty),
                  (port, "port"));

TEST(RecordTest, FieldTableTellsAbsentListsFromEmptyOnes) {
  const RecordDesc& rd = RecordOf<Listed>();
  // The shape is that of the list inside the optional. origins holds strings and not raw JSON,
  // hence kOther.
  EXPECT_EQ(rd.field("issuers")->shape(), FieldShape::kRawList);
  EXPECT_EQ(rd.field("origins")->shape(), FieldShape::kOther);

  struct Case {
    std::string json;
    bool origins_present;
    size_t origins_size;
    std::string reencoded;
  };
  // For an optional list, omitempty goes by presence and not by size: [] is written back as [],
  // while null and a missing member are both left out. An empty plain list is dropped.
  const Case cases[] = {
      {R"({})", false, 0, R"({"port":0})"},
      {R"({"origins":null})", false, 0, R"({"port":0})"},
      {R"({"origins":[]})", true, 0, R"({"origins":[],"port":0})"},
      {R"({"origins":["a"]})", true, 1, R"({"origins":["a"],"port":0})"},
      {R"({"plain":[]})", false, 0, R"({"port":0})"},
  };
  for (const Case& c : cases) {
    Listed l;
    ASSERT_FALSE(StrictUnmarshalJSON(c.json, l)) << c.json;
    const FieldDesc* origins = rd.field("origins");
    EXPECT_EQ(origins->present(&l), c.origins_present) << c.json;
    // presentValue returns the address of the list inside the optional, or null when there is
    // none, so the cast must name the inner type and not the optional.
    auto* list = static_cast<std::vector<std::string>*>(origins->presentValue(&l));
    EXPECT_EQ(list != nullptr, c.origins_present) << c.json;
    if (list) {
      EXPECT_EQ(list->size(), c.origins_size) << c.json;
    }
    // Plain members cannot be absent: present whatever the JSON said.
    EXPECT_TRUE(rd.field("plain")->present(&l)) << c.json;
    EXPECT_TRUE(rd.field("port")->present(&l)) << c.json;
    EXPECT_EQ(*Marshal(l), c.reencoded) << c.json;
  }

  Listed l;
  // Goes from a member's address back to its table entry. The address has to lie in the instance
  // given as the first argument; that of an unrelated variable yields null.
  EXPECT_EQ(rd.fieldAt(&l, &l.issuers), rd.field("issuers"));
  EXPECT_EQ(rd.fieldAt(&l, &l.port), rd.field("port"));
  int elsewhere = 0;
  EXPECT_EQ(rd.fieldAt(&l, &elsewhere), nullptr);
}

TEST(RecordTest, RecursiveRecords) {
  // Leaves have no children member, and since children is omitempty they are written back without
  // one, so the text survives unchanged.
  const std::string text = R"({"name":"root","children":[{"name":"a","children":[{"name":"a1"}]},{"name":"b"}]})";
  Node n;
  ASSERT_FALSE(StrictUnmarshalJSON(text, n));
  ASSERT_EQ(n.children.size(), 2u);
  EXPECT_EQ(n.children[0].children[0].name, "a1");
  EXPECT_EQ(marshal(n), text);
}

TEST(RecordTest, MarshalFailuresAndIndent) {
  Thing t;
  // JSON has no way to write infinity, so encoding fails as a whole instead of producing a
  // substitute.
  t.ratio = std::numeric_limits<double>::infinity();
  Result<std::string> r = Marshal(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: +Inf");

  Inner in;
  in.label = "x";
  in.weight = 1;
  Result<std::string> pretty = MarshalIndent(in, "", "  ");
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty, "{\n  \"label\": \"x\",\n  \"weight\": 1\n}");

  // List elements cannot be left out without shifting the others, so an empty optional is written
  // as null.
  std::vector<std::optional<std::string>> list = {std::nullopt, "a"};
  EXPECT_EQ(marshal(list), R"([null,"a"])");
}

}  // namespace
}  // namespace ferni::lib::json
