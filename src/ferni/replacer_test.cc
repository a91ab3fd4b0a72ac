#include "ferni/replacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ferni {
namespace {

enum class Mode { kKnown, kAll, kOrErr, kOrErrBoth };

// Only static values, so that every name's answer is the test's own:
// "b" is "B", "empty" is known and empty, anything else is unknown.
class ReplaceTest : public ::testing::Test {
 protected:
  ReplaceTest() : repl_(kEmptyReplacer) {
    repl_.Set("b", "B");
    repl_.Set("empty", "");
    repl_.Set("a\\}b", "escaped-name");
    repl_.Set("a\\", "backslash-name");
    repl_.Set("braces", "{b}");
  }

  // The text, or "error: <message>".
  std::string run(Mode mode, std::string_view input, std::string_view empty = "") {
    switch (mode) {
      case Mode::kKnown:
        return repl_.ReplaceKnown(input, empty);
      case Mode::kAll:
        return repl_.ReplaceAll(input, empty);
      case Mode::kOrErr:
      case Mode::kOrErrBoth: {
        const bool both = mode == Mode::kOrErrBoth;
        auto r = repl_.ReplaceOrErr(input, both, both);
        return r.ok() ? *r : "error: " + r.error().message();
      }
    }
    return {};
  }

  Replacer repl_;
};

TEST_F(ReplaceTest, Substitution) {
  struct Case {
    Mode mode;
    std::string input;
    std::string empty;
    std::string want;
  };
  const std::vector<Case> cases = {
      // no brace, escapes, stray braces
      {Mode::kKnown, "abc", "", "abc"},
      {Mode::kKnown, "a\\}b", "", "a}b"},
      {Mode::kKnown, "\\{b}", "", "{b}"},
      {Mode::kKnown, "a\\b", "", "a\\b"},
      {Mode::kKnown, "\\\\{b}", "", "\\{b}"},  // a backslash before a brace always escapes it
      {Mode::kKnown, "ab{", "", "ab{"},
      {Mode::kKnown, "a}b", "", "a}b"},
      {Mode::kKnown, "{b}}", "", "B}"},
      // plain substitution; values are not scanned again
      {Mode::kKnown, "x{b}y{b}z", "", "xByBz"},
      {Mode::kKnown, "{braces}", "", "{b}"},
      // nesting
      {Mode::kKnown, "{a{b}}", "", "{aB}"},
      {Mode::kAll, "{a{b}}", "-", "-}"},
      // unknown and empty values per mode
      {Mode::kKnown, "{nope}", "-", "{nope}"},
      {Mode::kAll, "{nope}x", "-", "-x"},
      {Mode::kKnown, "{empty}", "x", "x"},
      {Mode::kAll, "{empty}", "x", "x"},
      {Mode::kKnown, "{empty}", "", ""},
      {Mode::kOrErr, "{nope}{empty}{b}", "", "{nope}B"},
      {Mode::kOrErrBoth, "{b}{nope}", "", "error: unrecognized placeholder {nope}"},
      {Mode::kOrErrBoth, "{b}{empty}", "", "error: evaluated placeholder {empty} is empty"},
      // the empty name
      {Mode::kKnown, "{}", "", "{}"},
      {Mode::kAll, "{}", "-", "-"},
      // escaped closing braces inside a name
      {Mode::kKnown, "{a\\}b}", "", "escaped-name"},
      {Mode::kKnown, "{a\\}", "", "backslash-name"},  // an escaped "}" as last byte still closes
      {Mode::kKnown, "{a\\}x", "", "{a}x"},          // not last: no closing brace, the "}" is text
      {Mode::kOrErrBoth, "{a\\}x", "", "{a}x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.mode, c.input, c.empty), c.want) << "mode " << static_cast<int>(c.mode) << ", input " << c.input;
  }
}

TEST_F(ReplaceTest, UnclosedBraceLimit) {
  const std::string tolerated(Replacer::kMaxUnclosed + 1, '{');
  const std::string too_many(Replacer::kMaxUnclosed + 2, '{');
  for (Mode mode : {Mode::kKnown, Mode::kAll, Mode::kOrErrBoth}) {
    EXPECT_EQ(run(mode, tolerated), tolerated);
    EXPECT_EQ(run(mode, "{b}" + tolerated), "B" + tolerated);
  }
  EXPECT_EQ(run(Mode::kOrErr, too_many), "error: too many unclosed placeholders");
  // The modes that cannot fail give the empty text.
  EXPECT_EQ(run(Mode::kKnown, "x{b}" + too_many), "");
  EXPECT_EQ(run(Mode::kAll, too_many), "");
  std::string scratch = "old";
  EXPECT_EQ(repl_.ReplaceAll(too_many, "", scratch), "");
}

// Openings that all find the same far closing brace, unknown names that are
// rescanned, and long runs of escaped braces: each must cost a bounded
// amount of work per byte, not a scan of the rest of the input.
TEST_F(ReplaceTest, LongBraceRunsStayLinear) {
  const size_t n = 400'000;
  std::string openings(n, '{');
  openings += "b}";
  std::string escaped;
  for (size_t i = 0; i < n / 3; ++i) escaped += "{\\}";
  escaped += "}";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(Mode::kKnown, openings), std::string(n - 1, '{') + "B");
  EXPECT_EQ(run(Mode::kKnown, escaped).size(), escaped.size() - n / 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ReplaceTest, EscapedBraceLooksNothingUp) {
  int lookups = 0;
  repl_.Map([&](std::string_view) -> std::optional<PlaceholderValue> {
    ++lookups;
    return std::nullopt;
  });
  EXPECT_EQ(run(Mode::kKnown, "\\{x}"), "{x}");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(run(Mode::kKnown, "{x}"), "{x}");
  EXPECT_EQ(lookups, 1);
}

TEST_F(ReplaceTest, ReplaceFuncSeesEveryValue) {
  std::vector<std::string> seen;
  auto r = repl_.ReplaceFunc("{b}-{nope}-{empty}", [&](std::string_view name, PlaceholderValue& v) {
    seen.push_back(std::string(name) + "=" + ToString(v));
    v = ToString(v) + "!";
    return lib::Error();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "B!-!-!");
  EXPECT_EQ(seen, (std::vector<std::string>{"b=B", "nope=", "empty="}));

  // A null value stays empty text when the function leaves it.
  auto keep = repl_.ReplaceFunc("[{nope}]", [](std::string_view, PlaceholderValue&) { return lib::Error(); });
  EXPECT_EQ(*keep, "[]");
}

TEST_F(ReplaceTest, ReplaceFuncErrorIsPassedOn) {
  const lib::Error sentinel("stop here");
  auto r = repl_.ReplaceFunc("ok {b} {b}", [&](std::string_view, PlaceholderValue&) { return sentinel; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().sameAs(sentinel));
}

TEST_F(ReplaceTest, NoBraceIsReturnedWithoutCopy) {
  const std::string input = "a text long enough to need the heap when copied";
  std::string scratch = "untouched";
  std::string_view out = repl_.ReplaceAll(input, "", scratch);
  EXPECT_EQ(out.data(), input.data());
  EXPECT_EQ(out.size(), input.size());
  EXPECT_EQ(scratch, "untouched");

  out = repl_.ReplaceKnown("x{b}", "", scratch);
  EXPECT_EQ(out, "xB");
  EXPECT_EQ(out.data(), scratch.data());
}

TEST(ReplacerTest, ProvidersAreAskedInOrder) {
  Replacer repl(kEmptyReplacer);
  std::vector<std::string> asked;
  repl.Map([&](std::string_view name) -> std::optional<PlaceholderValue> {
    asked.push_back("first:" + std::string(name));
    if (name == "one") return PlaceholderValue("from first");
    if (name == "null") return PlaceholderValue();
    return std::nullopt;
  });
  for (int i = 0; i < 3; ++i) {  // past the inline slots too
    repl.Map([&, i](std::string_view name) -> std::optional<PlaceholderValue> {
      asked.push_back("later" + std::to_string(i) + ":" + std::string(name));
      if (name == "one" || name == "two") return PlaceholderValue(i);
      return std::nullopt;
    });
  }
  repl.Set("one", "static");

  EXPECT_EQ(ToString(*repl.Get("one")), "static");  // the static map comes before Map providers
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ToString(*repl.Get("two")), "0");
  EXPECT_EQ(asked, (std::vector<std::string>{"first:two", "later0:two"}));

  // Known with a null value is an answer: later providers are not asked.
  asked.clear();
  auto null = repl.Get("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->IsNull());
  EXPECT_EQ(asked.size(), 1u);

  asked.clear();
  EXPECT_FALSE(repl.Get("none").has_value());
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_FALSE(repl.GetString("none").has_value());
  EXPECT_EQ(repl.GetString("two").value(), "0");
}

TEST(ReplacerTest, StaticValues) {
  Replacer repl(kEmptyReplacer);
  repl.Set("x", 1);
  repl.Set("x", "replaced");
  repl.Set("http.regexp.1", "a");
  repl.Set("http.regexp.name.1", "b");
  repl.Set("http.regexq", "c");
  repl.Set("http.regexp", "d");
  EXPECT_EQ(repl.GetString("x").value(), "replaced");

  repl.DeleteByPrefix("http.regexp.");
  EXPECT_FALSE(repl.Get("http.regexp.1"));
  EXPECT_FALSE(repl.Get("http.regexp.name.1"));
  EXPECT_TRUE(repl.Get("http.regexq"));
  EXPECT_TRUE(repl.Get("http.regexp"));

  repl.Delete("x");
  repl.Delete("never-set");
  EXPECT_FALSE(repl.Get("x"));

  // Typed values come back typed.
  repl.Set("n", 42);
  EXPECT_EQ(repl.Get("n")->kind(), PlaceholderValue::Kind::kInt);
  EXPECT_EQ(repl.Get("n")->int64(), 42);
}

TEST(ReplacerTest, WithoutFileSharesStaticValuesAndKeepsProviders) {
  Replacer repl;
  repl.Set("shared", "1");
  repl.Map([](std::string_view name) -> std::optional<PlaceholderValue> {
    if (name == "mapped") return PlaceholderValue("m");
    return std::nullopt;
  });
  Replacer copy = repl.WithoutFile();

  EXPECT_EQ(copy.GetString("shared").value(), "1");
  EXPECT_EQ(copy.GetString("mapped").value(), "m");
  EXPECT_EQ(copy.GetString("system.slash").value(), "/");
  // File names fall through to the other providers: unknown here.
  EXPECT_FALSE(copy.Get("file./etc/hostname").has_value());
  EXPECT_EQ(copy.ReplaceKnown("{file./etc/hostname}", ""), "{file./etc/hostname}");
  EXPECT_EQ(repl.GetString("file./dev/null").value(), "");

  // The map is the same map, both ways.
  repl.Set("later", "2");
  EXPECT_EQ(copy.GetString("later").value(), "2");
  copy.Set("from-copy", "3");
  EXPECT_EQ(repl.GetString("from-copy").value(), "3");
}

// An owned provider answers from its own state, after the static values,
// for the replacer and its WithoutFile copies, and is found again by key.
TEST(ReplacerTest, OwnedProviders) {
  struct Counter final : ReplacerProvider {
    int n = 0;
    std::optional<PlaceholderValue> Lookup(std::string_view name) const override {
      if (name == "count" || name == "shadowed") return PlaceholderValue(n);
      return std::nullopt;
    }
  };
  static const char kKey = 0;
  static const char kOtherKey = 0;
  Replacer repl(kEmptyReplacer);
  Replacer copy = repl.WithoutFile();
  EXPECT_EQ(repl.FindProvider(&kKey), nullptr);
  EXPECT_FALSE(repl.Get("count").has_value());

  auto& counter = static_cast<Counter&>(repl.AddProvider(&kKey, std::make_unique<Counter>()));
  EXPECT_EQ(copy.FindProvider(&kKey), &counter);
  EXPECT_EQ(repl.FindProvider(&kOtherKey), nullptr);
  counter.n = 7;  // answered when asked, not when set
  repl.Set("shadowed", "static");
  EXPECT_EQ(repl.ReplaceAll("{count}/{shadowed}/{other}", "-"), "7/static/-");
  EXPECT_EQ(copy.GetString("count").value(), "7");
}

TEST(ReplacerTest, SharedReplacerInCtx) {
  auto repl = NewReplacer();
  repl->Set("k", "v");
  lib::async::Ctx ctx = lib::async::WithValue(lib::async::Background(), kReplacerCtxKey, repl);
  const std::shared_ptr<Replacer>* found = ctx.Value(kReplacerCtxKey);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)->GetString("k").value(), "v");
  EXPECT_STREQ(kReplacerCtxKey.name(), "replacer");
  EXPECT_EQ(lib::async::Background().Value(kReplacerCtxKey), nullptr);

  auto empty = NewEmptyReplacer();
  EXPECT_FALSE(empty->Get("system.slash").has_value());
}

}  // namespace
}  // namespace ferni
