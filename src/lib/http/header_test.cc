/*
 * Exercises Header and its helper functions for names and values, with each test building its own
 * headers. The first four tests pin fixed examples: canonical spelling, the checked mark, the
 * order of repeated fields, and which tokens and bytes are accepted. The last applies random edits
 * and, after every one, compares the lookups with plain scans over Fields(), so a shortcut inside
 * Header that goes stale shows up as a difference.
 */
#include "lib/http/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lib/base/strings.h"

namespace ferni::lib::http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"}, {"a", "A"}, {"", ""},
      {"foo bar", "foo bar"},  // not a token: left alone
      {"x_under", "X_under"},
  };
  // A hyphen starts a new capital and an underscore does not: "x-forwarded-for" gives
  // "X-Forwarded-For", but "x_under" gives "X_under".
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
    // One pass must be enough: its result counts as canonical even for "" and "foo bar", which
    // come back unchanged.
    EXPECT_TRUE(IsCanonicalHeaderKey(CanonicalHeaderKey(in)));
    // AppendChecked is given valid names only, so "" and "foo bar" skip this part. The stored name
    // must be the canonical one although the raw spelling went in.
    if (ValidHeaderFieldName(in)) {
      Header h;
      h.AppendChecked(in, "v");
      EXPECT_EQ(h.Fields().back().name, want) << in;
    }
  }
}

TEST(HeaderTest, CheckedMarkLastsOnlyUntilTheFieldMayHaveChanged) {
  // Compares names exactly, so finding "X-Parsed" also proves that "x-parsed" was stored in
  // canonical form. A missing field gives false too, which is why Etag's value is read back after
  // its mark is gone.
  auto checked = [](const Header& h, std::string_view name) {
    for (const Header::Field& f : h.Fields())
      if (f.name == name) return f.checked;
    return false;
  };
  Header h;
  h.SetChecked("Etag", "\"a\"");
  h.AppendChecked("x-parsed", "p");
  h.Set("X-Plain", "v");
  EXPECT_TRUE(checked(h, "Etag"));
  EXPECT_TRUE(checked(h, "X-Parsed"));
  EXPECT_FALSE(checked(h, "X-Plain"));
  // Copied before Etag is replaced, so the copy still has both marks to lose further down.
  Header copy = h;
  EXPECT_TRUE(checked(copy, "Etag"));
  h.Set("etag", "\"b\"");  // any value through Set counts as unchecked
  EXPECT_FALSE(checked(h, "Etag"));
  EXPECT_EQ(h.Get("Etag"), "\"b\"");
  // The call alone drops the marks of all fields, though nothing is written through its result:
  // the header cannot know what a caller does with the access.
  copy.MutableFields();
  EXPECT_FALSE(checked(copy, "Etag"));
  EXPECT_FALSE(checked(copy, "X-Parsed"));
}

TEST(HeaderTest, MultiValuesInOrderAndCaseInsensitiveLookup) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  h.Add("X-Other", "c");
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_EQ(h.Values("aCCept"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(h.Keys(), (std::vector<std::string_view>{"Accept", "X-Other"}));
  h.Set("accept", "z");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string_view>{"z"}));
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  // A name set to an empty list stays present without values.
  h.SetValues("Content-Type", {});
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_TRUE(h.Values("Content-Type").empty());
  // The first real value replaces the empty list; no empty value may be left in front of it.
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string_view>{"text/plain"}));

  // Several names at once, every field of each, the rest in order.
  h.Add("X-Other", "d");
  h.Add("content-length", "3");
  h.SetValues("Content-Encoding", {});
  // Covers a name with a value, one with a value added under another spelling, and one that is
  // present without values. The two X-Other fields around them must survive as "c", "d".
  h.DelCanonical({"Content-Type", "Content-Length", "Content-Encoding"});
  EXPECT_EQ(h.Keys(), (std::vector<std::string_view>{"X-Other"}));
  EXPECT_EQ(h.Values("X-Other"), (std::vector<std::string_view>{"c", "d"}));
}

TEST(HeaderTest, TokensAndValidity) {
  // "Upgrade" stands second in a list and "close" in a second field, so HasToken has to split
  // lists and go on past the first field. "keep" must fail because tokens match whole, not by
  // prefix.
  Header h{{"Connection", "keep-alive, Upgrade"}, {"Connection", "close"}};
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_TRUE(h.HasToken("Connection", "CLOSE"));
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_TRUE(ValidHeaderFieldValue("a b\tc\x80"));
  EXPECT_FALSE(ValidHeaderFieldValue("a\r\nb"));
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end
  // after "a".
  EXPECT_FALSE(ValidHeaderFieldValue(std::string_view("a\0b", 3)));
  // Long values are checked by words (the last one overlapping when the
  // length is no multiple of 8): a bad byte is found at any offset, and tabs
  // and obs-text never fail a word.
  for (std::size_t len : {7, 8, 9, 13, 24, 27}) {
    // 0x1f and 0x7f lie right beside the accepted space and '~', so a bound that is off by one
    // fails here or in the loop of good bytes.
    for (char bad : {'\x01', '\x1f', '\x7f', '\r', '\0'}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string v(len, 'x');
        v[at] = bad;
        EXPECT_FALSE(ValidHeaderFieldValue(v)) << static_cast<int>(bad) << " at " << at << " of " << len;
      }
    }
    for (char good : {'\t', ' ', '\x80', '\xff', '~'}) {
      std::string v(len, good);
      EXPECT_TRUE(ValidHeaderFieldValue(v)) << static_cast<int>(good) << " of " << len;
    }
  }
  EXPECT_FALSE(ValidHeaderFieldName("a b"));
  EXPECT_FALSE(ValidHeaderFieldName(""));
}

// Lookups skip headers that cannot hold a name; whatever was done to the
// header, they must still find exactly what a look at every field finds.
TEST(HeaderTest, LookupsAgreeWithTheFieldsAfterAnyChanges) {
  // Case variants, names of one length and last letter, a non-token name.
  const std::vector<std::string> names = {"Range",  "range", "RANGE",  "Rangx",  "Accept", "Etag",
                                          "ETAG",   "Vary",  "If-Match", "If-Range", "X-A",  "X-B",
                                          "x_a",    "a",     "A",      "foo bar", "Content-Length"};
  // The scans are the plain reference for the lookups. This one and scanValues pass over
  // placeholders, which stand for a name set to an empty list; scanHas counts them, since such a
  // name is still present.
  auto scanGet = [](const Header& h, std::string_view n) -> std::string_view {
    for (const Header::Field& f : h.Fields())
      if (!f.placeholder && EqualFoldASCII(f.name, n)) return f.value;
    return {};
  };
  auto scanValues = [](const Header& h, std::string_view n) {
    std::vector<std::string_view> out;
    for (const Header::Field& f : h.Fields())
      if (!f.placeholder && EqualFoldASCII(f.name, n)) out.push_back(f.value);
    return out;
  };
  auto scanHas = [](const Header& h, std::string_view n) {
    for (const Header::Field& f : h.Fields())
      if (EqualFoldASCII(f.name, n)) return true;
    return false;
  };
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto pick = [&] { return names[rng() % names.size()]; };
  for (int round = 0; round < 200; ++round) {
    Header h;
    for (int op = 0; op < 12; ++op) {
      // The value carries the step number, so fields added in different steps of a round can be
      // told apart.
      const std::string n = pick(), v = "v" + std::to_string(op);
      switch (rng() % 11) {
        case 0: h.Add(n, v); break;
        case 1: h.Set(n, v); break;
        case 2: h.Del(n); break;
        case 3: h.SetValues(n, {}); break;
        // "foo bar" is no valid name, so this step does nothing for it.
        case 4: if (ValidHeaderFieldName(n)) h.AppendChecked(n, v); break;
        // SetChecked and DelCanonical are handed names already in canonical form, unlike Add, Set
        // and Del, which get the raw spelling.
        case 5: h.SetChecked(CanonicalHeaderKey(n), v); break;
        case 6: h.DelCanonical({CanonicalHeaderKey(n)}); break;
        case 7:  // renamed in place
          // Renaming can give two fields the same name, or put a placeholder beside a field with a
          // value, and it happens without a call that tells the header the new name. The Empty()
          // test keeps the modulus from being zero.
          if (!h.Empty()) h.MutableFields()[rng() % h.Fields().size()].name = CanonicalHeaderKey(n);
          break;
        case 8: {
          Header copy = h;
          h = std::move(copy);
          break;
        }
        case 9: {  // some fields removed: the others keep order and marks
          std::vector<Header::Field> kept;
          // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a
          // span of bool.
          std::unique_ptr<bool[]> drop(new bool[h.Fields().size()]);
          for (std::size_t i = 0; i < h.Fields().size(); ++i) {
            drop[i] = rng() % 3 == 0;
            // Copied before Remove runs, so the expected fields do not depend on what Remove does
            // to the header.
            if (!drop[i]) kept.push_back(h.Fields()[i]);
          }
          h.Remove(std::span<const bool>(drop.get(), h.Fields().size()));
          ASSERT_EQ(h.Fields().size(), kept.size());
          for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(h.Fields()[i].name, kept[i].name);
            EXPECT_EQ(h.Fields()[i].value, kept[i].value);
            EXPECT_EQ(h.Fields()[i].checked, kept[i].checked);
            EXPECT_EQ(h.Fields()[i].placeholder, kept[i].placeholder);
          }
          break;
        }
        default:
          if (rng() % 4 == 0) h.Clear();
          break;
      }
      // Asked after each step, not once a round, so that a later step cannot hide a wrong answer.
      for (const std::string& q : names) {
        ASSERT_EQ(h.Has(q), scanHas(h, q)) << q;
        ASSERT_EQ(h.Get(q), scanGet(h, q)) << q;
        const std::vector<std::string_view> values = scanValues(h, q);
        ASSERT_EQ(h.Values(q), values) << q;
        // The values hold one token each, so HasToken must agree with a search for a value equal
        // to "v1". Steps 10 and 11 add "v10" and "v11", which a prefix match would wrongly accept.
        ASSERT_EQ(h.HasToken(q, "v1"), std::count(values.begin(), values.end(), "v1") > 0) << q;
      }
    }
  }
}

}  // namespace
}  // namespace ferni::lib::http
