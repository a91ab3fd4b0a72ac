#include "lib/net/punycode.h"

#include <gtest/gtest.h>

namespace ferni::lib::net {
namespace {

TEST(Punycode, EncodesLabels) {
  struct Case {
    std::u32string label;
    std::string want;
  };
  const Case cases[] = {
      // Published sample strings: Arabic, simplified Chinese, mixed
      // Japanese with basic letters in both cases.
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
      // Basic letters keep their case; no mapping of any kind.
      {U"M\u00fcnchen", "Mnchen-3ya"},
      {U"\u00e9\u00e9a", "a-9faa"},
      {U"\U0010FFFF", "dn32g"},
      {U"abc", "abc-"},
      {U"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PunycodeEncode(c.label);
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Punycode, ToASCII) {
  struct Case {
    std::string name;
    std::string want;  // or the error
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"B\u00fccher.example", "xn--Bcher-kva.example"},
      {"*.b\u00fccher.example", "*.xn--bcher-kva.example"},
      {"\u4ED6\u4EEC.\u4E2D\u6587.", "xn--8mqxb.xn--fiq228c."},
      // Only "." separates labels: other dots are characters of a label.
      {"a\u3002b", "xn--ab-r13a"},
      {"{placeholder}.m\u00fcnchen", "{placeholder}.xn--mnchen-3ya"},
      {"..", ".."},
      {"", ""},
      {"bad\xff.com", "punycode: invalid UTF-8 in label \"bad\\xff\""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PunycodeToASCII(c.name);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name;
  }
}

TEST(Punycode, OverflowIsAnError) {
  // Every step adds to the delta counter; a label long enough wraps it.
  std::u32string label(70000, U'\U0010FFFF');
  for (size_t i = 0; i < label.size(); i += 2) label[i] = U'\u00e9';
  Result<std::string> got = PunycodeEncode(label);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "punycode: overflow");
}

}  // namespace
}  // namespace ferni::lib::net
