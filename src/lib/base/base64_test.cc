/*
 * Checks four base64 encodings (standard and URL alphabet, each padded and raw) and the hex
 * functions against fixed vectors. The round-trip test also compares each predicted length with
 * the real one, and the error tables pin the exact message, including the offset or character it
 * names.
 */
#include "lib/base/base64.h"

#include <gtest/gtest.h>

namespace ferni::lib {
namespace {

TEST(Base64Test, EncodeAndRoundTrip) {
  struct Case {
    std::string plain, std, raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\0\xfb\xff", 3), "APv/", "APv/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kBase64Std.Encode(c.plain), c.std);
    EXPECT_EQ(kBase64RawStd.Encode(c.plain), c.raw);
    EXPECT_EQ(kBase64Std.EncodedLen(c.plain.size()), c.std.size());
    EXPECT_EQ(kBase64RawStd.EncodedLen(c.plain.size()), c.raw.size());
    // Strict decoding accepts these because Encode leaves the unused low bits of the last
    // character zero.
    EXPECT_EQ(*kBase64Std.Strict().Decode(c.std), c.plain);
    EXPECT_EQ(*kBase64RawStd.Strict().Decode(c.raw), c.plain);
  }
  // 0xfb 0xff splits into the six-bit values 62, 63 and 60 (the last one filled with two zero
  // bits), so both characters that differ between the alphabets appear.
  EXPECT_EQ(kBase64URL.Encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(kBase64RawURL.Encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*kBase64URL.Decode("-_8="), "\xfb\xff");

  // 256 bytes leave a remainder of one after groups of three, so this covers every byte value and
  // a partial last group.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  for (const Base64Encoding* e : {&kBase64Std, &kBase64URL, &kBase64RawStd, &kBase64RawURL}) {
    EXPECT_EQ(*e->Decode(e->Encode(all)), all);
  }
}

TEST(Base64Test, DecodeErrors) {
  struct Case {
    const Base64Encoding& enc;
    std::string input;
    int bad_offset;  // -1: decodes
  };
  // Case holds a reference to its encoding, so these copies have to outlive the table.
  const Base64Encoding strict = kBase64Std.Strict();
  const Base64Encoding raw_strict = kBase64RawStd.Strict();
  const Case cases[] = {
      {kBase64Std, "Zm9v!", 4},
      {kBase64Std, "Zg=", 3},       // one pad missing
      {kBase64Std, "Zg", 0},        // padded form required
      {kBase64Std, "Z", 0},
      {kBase64Std, "=", 0},
      {kBase64Std, "Zg==Zg==", 4},  // data after the padding
      {kBase64Std, "Zm9v-_8=", 4},  // URL alphabet in a standard decoder
      {kBase64Std, "Zm9v\r\nYmFy\n", -1},
      {kBase64Std, "Zh==", -1},     // stray low bits pass without strict mode
      {strict, "Zh==", 2},
      {strict, "Zm9=", 3},
      {kBase64RawStd, "Zg==", 2},   // no padding in the raw form
      {kBase64RawStd, "Zh", -1},
      {raw_strict, "Zh", 0},
  };
  for (const Case& c : cases) {
    Result<std::string> r = c.enc.Decode(c.input);
    if (c.bad_offset < 0) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.bad_offset)) << c.input;
    }
  }
}

TEST(HexTest, EncodeDecode) {
  // The explicit length matters: built from the bare literal, the string would end at its leading
  // NUL.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*HexDecode("0001ABff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
  EXPECT_EQ(HexDecode("0g").error().message(), "invalid hex byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("abc").error().message(), "odd length hex string");
  // This input and "z0a" below also have an odd length; the bad digit is the error reported. An
  // unprintable character is named by its code point alone.
  EXPECT_EQ(HexDecode("ab\x01").error().message(), "invalid hex byte: U+0001");
  EXPECT_EQ(HexDecode("z0a").error().message(), "invalid hex byte: U+007A 'z'");
}

}  // namespace
}  // namespace ferni::lib
