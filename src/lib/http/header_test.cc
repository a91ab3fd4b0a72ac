#include "lib/http/header.h"

#include <gtest/gtest.h>

namespace ferni::lib::http {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"}, {"a", "A"}, {"", ""},
      {"foo bar", "foo bar"},  // not a token: left alone
      {"x_under", "X_under"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
    EXPECT_TRUE(IsCanonicalHeaderKey(CanonicalHeaderKey(in)));
    if (ValidHeaderFieldName(in)) {
      Header h;
      h.AppendChecked(in, "v");
      EXPECT_EQ(h.Fields().back().name, want) << in;
    }
  }
}

TEST(HeaderTest, CheckedMarkLastsOnlyUntilTheFieldMayHaveChanged) {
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
  Header copy = h;
  EXPECT_TRUE(checked(copy, "Etag"));
  h.Set("etag", "\"b\"");  // any value through Set counts as unchecked
  EXPECT_FALSE(checked(h, "Etag"));
  EXPECT_EQ(h.Get("Etag"), "\"b\"");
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
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string_view>{"text/plain"}));

  // Several names at once, every field of each, the rest in order.
  h.Add("X-Other", "d");
  h.Add("content-length", "3");
  h.SetValues("Content-Encoding", {});
  h.DelCanonical({"Content-Type", "Content-Length", "Content-Encoding"});
  EXPECT_EQ(h.Keys(), (std::vector<std::string_view>{"X-Other"}));
  EXPECT_EQ(h.Values("X-Other"), (std::vector<std::string_view>{"c", "d"}));
}

TEST(HeaderTest, TokensAndValidity) {
  Header h{{"Connection", "keep-alive, Upgrade"}, {"Connection", "close"}};
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_TRUE(h.HasToken("Connection", "CLOSE"));
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_TRUE(ValidHeaderFieldValue("a b\tc\x80"));
  EXPECT_FALSE(ValidHeaderFieldValue("a\r\nb"));
  EXPECT_FALSE(ValidHeaderFieldValue(std::string_view("a\0b", 3)));
  // Long values are checked by words (the last one overlapping when the
  // length is no multiple of 8): a bad byte is found at any offset, and tabs
  // and obs-text never fail a word.
  for (std::size_t len : {7, 8, 9, 13, 24, 27}) {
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

}  // namespace
}  // namespace ferni::lib::http
