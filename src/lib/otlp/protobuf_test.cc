/*
 * Pins the wire format byte by byte and then reads it back. The writer tests compare hex dumps
 * against expected encodings, including nested messages whose lengths are known only afterwards.
 * The reader tests walk messages built with the writer, plus hand-made bytes for what the writer
 * does not produce, and check that malformed input ends in an error.
 */
#include "lib/otlp/protobuf.h"

#include <gtest/gtest.h>

#include <limits>

namespace ferni::lib::otlp {
namespace {

// Iterating as unsigned char matters: a negative char would index outside the digit table.
std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(ProtoWriter, ScalarEncodings) {
  struct Case {
    std::function<void(ProtoWriter&)> write;
    std::string hex;
  };
  const Case cases[] = {
      {[](ProtoWriter& w) { w.Varint(1, 0); }, "08 00"},
      {[](ProtoWriter& w) { w.Varint(1, 127); }, "08 7f"},
      {[](ProtoWriter& w) { w.Varint(1, 128); }, "08 80 01"},
      {[](ProtoWriter& w) { w.Varint(1, 300); }, "08 ac 02"},
      {[](ProtoWriter& w) { w.Varint(1, std::numeric_limits<uint64_t>::max()); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {[](ProtoWriter& w) { w.Int64(2, -1); }, "10 ff ff ff ff ff ff ff ff ff 01"},
      {[](ProtoWriter& w) { w.Bool(3, true); }, "18 01"},
      // Field numbers from 16 on take a two-byte tag.
      {[](ProtoWriter& w) { w.Varint(16, 1); }, "80 01 01"},
      {[](ProtoWriter& w) { w.Fixed64(1, 1); }, "09 01 00 00 00 00 00 00 00"},
      {[](ProtoWriter& w) { w.SFixed64(1, -2); }, "09 fe ff ff ff ff ff ff ff"},
      {[](ProtoWriter& w) { w.Double(1, 1.0); }, "09 00 00 00 00 00 00 f0 3f"},
      {[](ProtoWriter& w) { w.String(2, "hi"); }, "12 02 68 69"},
      {[](ProtoWriter& w) { w.String(2, ""); }, "12 00"},
      {[](ProtoWriter& w) { w.PackedFixed64(6, std::vector<uint64_t>{1, 2}); },
       "32 10 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"},
      {[](ProtoWriter& w) { w.PackedDouble(7, std::vector<double>{}); }, ""},
  };
  // Each case gets a fresh string, so the hex covers exactly one call. An empty packed list must
  // leave that string empty, while an empty String still writes its key and a zero length.
  for (const Case& c : cases) {
    std::string out;
    ProtoWriter w(out);
    c.write(w);
    EXPECT_EQ(Hex(out), c.hex);
  }
}

TEST(ProtoWriter, NestedMessagesGetMinimalLengths) {
  std::string out;
  ProtoWriter w(out);
  const size_t outer = w.BeginMessage(1);
  const size_t inner = w.BeginMessage(2);
  w.String(1, std::string(200, 'x'));  // 203 bytes: a two-byte length around it
  // Innermost first: the outer length must count the inner length bytes, which are only inserted
  // here.
  w.EndMessage(inner);
  const size_t empty = w.BeginMessage(3);
  w.EndMessage(empty);
  w.EndMessage(outer);
  // outer: 12 cb 01 <203> 1a 00 = 208 bytes
  ASSERT_EQ(out.size(), 3u + 208u);
  // 208 is 128 + 80, so its length bytes are d0 01; 203 is 128 + 75, giving cb 01.
  EXPECT_EQ(Hex(out.substr(0, 6)), "0a d0 01 12 cb 01");
  EXPECT_EQ(Hex(out.substr(out.size() - 2)), "1a 00");

  ProtoReader r(out);
  ProtoField f;
  ASSERT_TRUE(r.Next(f));
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.type, WireType::kLen);
  ProtoReader nested(f.bytes);
  ProtoField g;
  ASSERT_TRUE(nested.Next(g));
  EXPECT_EQ(g.number, 2u);
  EXPECT_EQ(g.bytes.size(), 203u);
  ASSERT_TRUE(nested.Next(g));
  EXPECT_EQ(g.number, 3u);
  EXPECT_TRUE(g.bytes.empty());
  EXPECT_FALSE(nested.Next(g));
  // The outer message was the only top-level field, so its reader must now be at a clean end, not
  // at an error.
  EXPECT_FALSE(r.Next(f));
  EXPECT_FALSE(r.Err());
}

TEST(ProtoReader, ReadsEveryWireTypeAndRejectsMalformedInput) {
  std::string out;
  ProtoWriter w(out);
  w.Varint(1, 300);
  // Eight different byte values make any mix-up of byte order visible.
  w.Fixed64(2, 0x0102030405060708ull);
  w.String(3, "abc");
  // The key 0x25 is 4 << 3 | 5. The explicit size is needed because the zero bytes would otherwise
  // end the string early.
  out += std::string("\x25\x01\x00\x00\x00", 5);  // field 4, fixed32 1

  ProtoReader r(out);
  ProtoField f;
  ASSERT_TRUE(r.Next(f));
  EXPECT_EQ(f.number_value, 300u);
  ASSERT_TRUE(r.Next(f));
  EXPECT_EQ(f.number_value, 0x0102030405060708ull);
  ASSERT_TRUE(r.Next(f));
  EXPECT_EQ(f.bytes, "abc");
  ASSERT_TRUE(r.Next(f));
  EXPECT_EQ(f.type, WireType::kFixed32);
  EXPECT_EQ(f.number_value, 1u);
  EXPECT_FALSE(r.Next(f));
  EXPECT_FALSE(r.Err());

  // Sizes are explicit here too, for the zero bytes. The split literal keeps "ab" from being taken
  // into the hex escape before it.
  const std::string bad[] = {
      std::string("\x08\x80", 2),          // varint cut short
      std::string("\x12\x05" "ab", 4),     // length beyond the data
      std::string("\x09\x01\x02", 3),      // fixed64 cut short
      std::string("\x00\x01", 2),          // field number 0
      std::string("\x0b\x00", 2),          // group wire type
  };
  for (const std::string& b : bad) {
    ProtoReader br(b);
    // Next returns false both at the end and on failure, so only Err() after the loop tells them
    // apart.
    while (br.Next(f)) {
    }
    EXPECT_TRUE(br.Err()) << Hex(b);
  }
}

}  // namespace
}  // namespace ferni::lib::otlp
