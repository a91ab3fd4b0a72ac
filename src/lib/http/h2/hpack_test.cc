/*
 * Checks the HPACK decoder, encoder and Huffman coder against the RFC's worked examples, against
 * hand-built blocks, against a simple model of the table and against each other. Small helpers
 * turn hex into bytes and build integers, strings and literals bit by bit, so decoder tests do not
 * rest on the encoder being right. Decoded fields land in a collecting sink, and the dynamic table
 * is read back by probing indexes from 62 up. Encoder and decoder each carry a table from block to
 * block, so blocks have to be decoded in the order they were encoded, without gaps.
 */
#include "lib/http/h2/hpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ferni::lib::http::detail {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "82 86 84" or "828684" to bytes.
std::string Bytes(std::string_view hex) {
  std::string out;
  // -1 means that no digit is waiting. A space does not reset it, so digits pair up across groups,
  // and a last digit without a partner is dropped.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Digits sort below letters in ASCII, so one comparison tells them apart. Only lowercase hex
    // comes out right. "8f" gives 8, then 15, and 8 * 16 + 15 = 0x8f.
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up shift to 8..15; a signed char could
  // give a negative index into kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Gathers what one or more Decode calls deliver. Nothing is cleared between calls, so a test that
// reuses a collector resets it with got = {} or counts on it still being empty.
class Collector final : public HpackFieldSink {
 public:
  void OnField(std::string_view name, std::string_view value, int static_name) override {
    fields.emplace_back(name, value);
    static_names.push_back(static_name);
    values.push_back(value);
  }

  Fields fields;
  std::vector<int> static_names;
  // Unlike the copies in fields, these views may dangle once Decode has returned. Tests compare
  // their addresses only and do not read through them.
  std::vector<std::string_view> values;  // as passed, to see where they point
};

bool Decode(HpackDecoder& d, std::string_view block, Collector& c) {
  return d.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), c);
}

// Block pieces, written here rather than by the encoder under test.
std::string Int(uint8_t first, unsigned prefix, uint64_t v) {
  // An HPACK integer: values below the prefix's maximum fit in the first byte, and the rest
  // follows seven bits at a time, lowest first. Int(0x20, 5, 4096) has max 31, so it writes 0x3f
  // and is left with 4065 = 31 * 128 + 97, written as 0xe1 0x1f. A value equal to max still needs
  // a second byte, which is 0.
  const uint64_t max = (1u << prefix) - 1;
  std::string out;
  if (v < max) return out += static_cast<char>(first | v);
  out += static_cast<char>(first | max);
  for (v -= max; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 127));
  return out += static_cast<char>(v);
}
std::string Indexed(uint64_t index) { return Int(0x80, 7, index); }
std::string SizeUpdate(uint64_t n) { return Int(0x20, 5, n); }
std::string Str(std::string_view s, bool huffman = false) {
  // The length in front counts the bytes that follow it: the text's own size when raw, the coded
  // size with Huffman. The top bit of that first byte, 0x80, tells the decoder which it is.
  if (!huffman) return Int(0, 7, s.size()) + std::string(s);
  std::string coded;
  HuffmanEncode(s, coded);
  return Int(0x80, 7, coded.size()) + coded;
}
// kind: 0x40 with incremental indexing, 0x00 without, 0x10 never indexed.
std::string Literal(uint8_t kind, uint64_t name_index, std::string_view name, std::string_view value,
                    bool huffman = false) {
  // Incremental indexing leaves six bits for the name index, the other two kinds four. Index 0
  // announces a spelled-out name; with any other index the name argument is ignored, and callers
  // pass "".
  std::string out = Int(kind, kind == 0x40 ? 6 : 4, name_index);
  if (!name_index) out += Str(name, huffman);
  return out + Str(value, huffman);
}

// The dynamic table, newest first, read back through indexed fields (which
// leave it as it is).
Fields TableOf(HpackDecoder& d) {
  Fields table;
  // The static table takes indexes 1 to 61, so 62 is the newest dynamic entry. The loop has no
  // bound of its own: it ends when an index past the oldest entry fails to decode. Callers go on
  // using the same decoder afterwards, so that failed probe must leave its table usable.
  for (uint64_t i = 62;; ++i) {
    Collector c;
    if (!Decode(d, Indexed(i), c)) return table;
    table.push_back(c.fields.at(0));
  }
}

std::string EncodeBlock(HpackEncoder& e, const Fields& fields) {
  std::string out;
  // BeginBlock comes first because it writes any pending table size updates, which the decoder
  // accepts only ahead of a block's fields.
  e.BeginBlock(out);
  for (const auto& [name, value] : fields) e.Encode(out, name, value);
  return out;
}

// RFC 7541 C.3 to C.6: the same fields in plain and in Huffman-coded form.
struct Step {
  const char* plain;
  const char* huffman;
  // What decoding either form must deliver, in order.
  Fields fields;
  Fields table;  // newest first
  // The sum over the table of name length + value length + 32. After the first request that is 10
  // + 15 + 32 = 57 for :authority alone, since its other three fields are whole static entries and
  // add nothing.
  std::size_t size;
};

const Fields kReq1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
// Repeats the first request and adds one field, so :authority comes from the dynamic table as
// 0xbe, index 62. The new cache-control entry costs 13 + 8 + 32 = 53, which brings 57 to 110.
const Fields kReq2 = {{":method", "GET"},
                      {":scheme", "http"},
                      {":path", "/"},
                      {":authority", "www.example.com"},
                      {"cache-control", "no-cache"}};
// Here :authority is 0xbf, index 63, because cache-control was added after it and pushed it back
// by one. The custom entry adds 10 + 12 + 32 = 54, for 164 in all.
const Fields kReq3 = {{":method", "GET"},
                      {":scheme", "https"},
                      {":path", "/index.html"},
                      {":authority", "www.example.com"},
                      {"custom-key", "custom-value"}};

// Copies the field lists above, so it has to be defined after them: within one source file, such
// globals are initialized in the order they are written.
const std::vector<Step> kRequests = {
    {"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
     "8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff",
     kReq1,
     {{":authority", "www.example.com"}},
     57},
    {"8286 84be 5808 6e6f 2d63 6163 6865",
     "8286 84be 5886 a8eb 1064 9cbf",
     kReq2,
     {{"cache-control", "no-cache"}, {":authority", "www.example.com"}},
     110},
    {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65",
     "8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf",
     kReq3,
     {{"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}},
     164},
};

constexpr std::string_view kDate1 = "Mon, 21 Oct 2013 20:13:21 GMT";
// One second later than kDate1, which is enough to miss the stored date and force a new entry that
// still shares its name.
constexpr std::string_view kDate2 = "Mon, 21 Oct 2013 20:13:22 GMT";
constexpr std::string_view kLocation = "https://www.example.com";
constexpr std::string_view kCookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";

// Four entries of 42, 52, 65 and 63 bytes fill 222 of the 256, leaving too little room for even
// one more small field.
const Fields kResp1 = {{":status", "302"},
                       {"cache-control", "private"},
                       {"date", std::string(kDate1)},
                       {"location", std::string(kLocation)}};
// Only the status differs. Its 42 bytes would make 264, so the oldest entry, :status 302, is
// evicted and the size returns to 222.
const Fields kResp2 = {{":status", "307"},
                       {"cache-control", "private"},
                       {"date", std::string(kDate1)},
                       {"location", std::string(kLocation)}};
// Each new entry pushes out older ones: the date evicts cache-control, content-encoding evicts the
// first date, and the 98-byte cookie evicts both location and :status 307. What is left is 98 + 52
// + 65 = 215.
const Fields kResp3 = {{":status", "200"},
                       {"cache-control", "private"},
                       {"date", std::string(kDate2)},
                       {"location", std::string(kLocation)},
                       {"content-encoding", "gzip"},
                       {"set-cookie", std::string(kCookie)}};

// With a 256-byte table.
const std::vector<Step> kResponses = {
    {"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 "
     "3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
     "4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d 29ad "
     "1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
     kResp1,
     {{"location", std::string(kLocation)},
      {"date", std::string(kDate1)},
      {"cache-control", "private"},
      {":status", "302"}},
     222},
    {"4803 3330 37c1 c0bf",
     "4883 640e ffc1 c0bf",
     kResp2,
     {{":status", "307"},
      {"location", std::string(kLocation)},
      {"date", std::string(kDate1)},
      {"cache-control", "private"}},
     222},
    {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
     "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
     "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
     "88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
     "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
     kResp3,
     {{"set-cookie", std::string(kCookie)}, {"content-encoding", "gzip"}, {"date", std::string(kDate2)}},
     215},
};

TEST(HpackDecoderTest, Rfc7541FieldExamples) {
  const struct {
    const char* hex;
    std::pair<std::string, std::string> field;
    // Only the first case uses incremental indexing, so only it leaves an entry: 10 + 13 + 32 =
    // 55. The other literals and the static index leave the table empty.
    std::size_t table_size;
  } cases[] = {
      {"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", {"custom-key", "custom-header"}, 55},
      {"040c 2f73 616d 706c 652f 7061 7468", {":path", "/sample/path"}, 0},
      {"1008 7061 7373 776f 7264 0673 6563 7265 74", {"password", "secret"}, 0},
      {"82", {":method", "GET"}, 0},
  };
  for (const auto& c : cases) {
    HpackDecoder d;
    Collector got;
    ASSERT_TRUE(Decode(d, Bytes(c.hex), got)) << c.hex;
    EXPECT_EQ(got.fields, Fields{c.field}) << c.hex;
    EXPECT_EQ(d.TableSize(), c.table_size) << c.hex;
  }
}

TEST(HpackDecoderTest, Rfc7541RequestAndResponseSequences) {
  const struct {
    const char* name;
    const std::vector<Step>* steps;
    std::size_t max_table;
  } sequences[] = {{"requests", &kRequests, 4096}, {"responses", &kResponses, 256}};
  for (const auto& seq : sequences) {
    for (bool huffman : {false, true}) {
      SCOPED_TRACE(std::string(seq.name) + (huffman ? " with Huffman" : " plain"));
      // One decoder runs through all steps of a sequence, since later blocks name entries that
      // earlier ones added. The plain and Huffman runs each start over with an empty table.
      HpackDecoder d(seq.max_table);
      for (const Step& step : *seq.steps) {
        Collector got;
        ASSERT_TRUE(Decode(d, Bytes(huffman ? step.huffman : step.plain), got));
        EXPECT_EQ(got.fields, step.fields);
        // Compares contents and order, not just the total. Probing between steps is harmless
        // because an indexed field adds nothing to the table.
        EXPECT_EQ(TableOf(d), step.table);
        EXPECT_EQ(d.TableSize(), step.size);
      }
    }
  }
}

TEST(HpackDecoderTest, MalformedBlocksFail) {
  const struct {
    const char* hex;
    const char* why;
  } cases[] = {
      {"80", "index 0"},
      {"be", "index past an empty dynamic table"},
      {"40 01 61 01 62 bf", "index one past the dynamic table"},
      {"ff 00", "index 127"},
      {"7e 01 61", "literal name by an index past the tables"},
      {"0f 2f 01 61", "literal without indexing, name index past the tables"},
      {"1f 2f 01 61", "never indexed, name index past the tables"},
      {"ff", "integer cut short"},
      {"ff 80", "integer continuation cut short"},
      // Size updates to 30 and 31 if the excess were dropped.
      {"3f ff ff ff ff 0f", "integer above 2^32 - 1"},
      {"3f 80 80 80 80 80 00", "integer with more continuation bytes than 2^32 needs"},
      {"40", "literal with nothing after it"},
      {"40 05 61 62", "name longer than the block"},
      {"40 01 61", "value missing"},
      {"40 01 61 03 62", "value longer than the block"},
      {"40 7f ff ff ff ff 0f", "string length above 2^32 - 1"},
      {"40 84 ff ff ff ff 01 61", "EOS in a Huffman name"},
      {"04 84 ff ff ff ff", "EOS in a Huffman value"},
      {"04 81 ff", "Huffman padding of 8 bits"},
      {"04 82 1f ff", "Huffman padding of 11 bits"},
      {"04 81 00", "Huffman padding of zeros"},
      {"04 81 fe", "Huffman padding ending in a zero"},
      {"3f e2 1f", "table size update to 4097, above our 4096"},
      {"82 20", "table size update after a field"},
      {"20 82 3f e1 1f", "table size update after a field that followed one"},
  };
  for (const auto& c : cases) {
    // A fresh decoder with the default 4096-byte limit, so a case that needs an entry must add it
    // itself. In "40 01 61 01 62 bf" the literal a: b takes index 62, which makes 0xbf, index 63,
    // the first one past the end.
    HpackDecoder d;
    Collector got;
    // Only the verdict is checked, not which fields reached the sink before the fault. EXPECT
    // rather than ASSERT lets the remaining cases run after a failure.
    EXPECT_FALSE(Decode(d, Bytes(c.hex), got)) << c.why << ": " << c.hex;
  }
}

TEST(HpackDecoderTest, EvictsOldestAndDropsOversizedEntries) {
  HpackDecoder d;
  Collector got;
  // 100 bytes: two entries of 40.
  ASSERT_TRUE(
      Decode(d, SizeUpdate(100) + Literal(0x40, 0, "aaaa", "1111") + Literal(0x40, 0, "bbbb", "2222"), got));
  EXPECT_EQ(d.TableSize(), 80u);
  // A third entry of 40 would make 120 in a table of 100, so the oldest, aaaa, has to go, and the
  // size settles at 80 again.
  ASSERT_TRUE(Decode(d, Literal(0x40, 0, "cccc", "3333"), got));
  EXPECT_EQ(TableOf(d), (Fields{{"cccc", "3333"}, {"bbbb", "2222"}}));
  EXPECT_EQ(d.TableSize(), 80u);

  // 101 bytes: larger than the table, which it empties; the field itself is
  // still delivered.
  got = {};
  // 4 + 65 + 32 = 101, one byte over the limit. The next value is one byte shorter and lands on
  // exactly 100, so the two cases pin down both sides of the comparison.
  const std::string v65(65, 'x');
  ASSERT_TRUE(Decode(d, Literal(0x40, 0, "dddd", v65), got));
  EXPECT_EQ(got.fields, (Fields{{"dddd", v65}}));
  EXPECT_EQ(d.TableSize(), 0u);
  EXPECT_TRUE(TableOf(d).empty());

  // Exactly the table's size fits.
  const std::string v64(64, 'y');
  ASSERT_TRUE(Decode(d, Literal(0x40, 0, "eeee", v64), got));
  EXPECT_EQ(TableOf(d), (Fields{{"eeee", v64}}));
  EXPECT_EQ(d.TableSize(), 100u);
}

// RFC 7541 4.4: the entry being added may name an entry its addition evicts.
TEST(HpackDecoderTest, NameOfAnEntryItsAdditionEvicts) {
  for (bool huffman : {false, true}) {
    HpackDecoder d;
    Collector got;
    // This entry takes 10 + 1 + 32 = 43 of the 60 bytes.
    ASSERT_TRUE(Decode(d, SizeUpdate(60) + Literal(0x40, 0, "custom-key", "v", huffman), got));
    ASSERT_EQ(d.TableSize(), 43u);
    got = {};
    // The new entry needs 10 + 15 + 32 = 57, and 43 + 57 is over 60, so the entry at index 62 must
    // be evicted while its name is still wanted. A decoder that freed or overwrote the old entry
    // before taking the name would deliver garbage here.
    ASSERT_TRUE(Decode(d, Literal(0x40, 62, "", "fifteen-bytes!!", huffman), got));
    EXPECT_EQ(got.fields, (Fields{{"custom-key", "fifteen-bytes!!"}}));
    EXPECT_EQ(TableOf(d), (Fields{{"custom-key", "fifteen-bytes!!"}}));
    EXPECT_EQ(d.TableSize(), 57u);
  }
}

// Random blocks against a plain model of the table, with tables small and
// large enough that the entries' storage wraps many times.
TEST(HpackDecoderTest, DynamicTableMatchesAModel) {
  struct Model {
    std::deque<std::pair<std::string, std::string>> entries;  // newest first
    // capacity has no default and must be given when a Model is made. It can shrink and grow later
    // through size updates, while size tracks the entries' names and values plus 32 each.
    std::size_t capacity, size = 0;
    void Evict(std::size_t to) {
      // A size above `to` means at least one entry is left, so back() is valid here, even when
      // emptying the table with Evict(0).
      while (size > to) {
        size -= entries.back().first.size() + entries.back().second.size() + 32;
        entries.pop_back();
      }
    }
    void Insert(const std::string& name, const std::string& value) {
      const std::size_t entry = name.size() + value.size() + 32;
      // An entry larger than the whole table empties it and is not stored. Returning here also
      // keeps capacity - entry in the next line from wrapping below zero.
      if (entry > capacity) return Evict(0);
      Evict(capacity - entry);
      entries.emplace_front(name, value);
      size += entry;
    }
  };
  // A fixed seed makes a failure repeatable. The numbers are cut down with % because the output of
  // the standard distributions differs between library implementations, while that of mt19937 does
  // not.
  std::mt19937 rng(7);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto text = [&](std::size_t max) {
    std::string s(below(max + 1), '\0');
    // About two bytes in three are lowercase letters with short Huffman codes; the rest can be any
    // byte, including NUL and those with codes of up to 28 bits.
    for (char& c : s) c = static_cast<char>(below(3) ? 'a' + below(26) : below(256));
    return s;
  };
  for (std::size_t max_table : {300, 4096}) {
    SCOPED_TRACE(max_table);
    HpackDecoder d(max_table);
    Model m{{}, max_table};
    for (int block = 0; block < 400; ++block) {
      std::string bytes;
      Fields want;
      // The update is put in before any field, as the decoder refuses one that comes later. The
      // model evicts at the same moment, so indexes chosen below already refer to the shrunken
      // table.
      if (below(8) == 0) {
        m.capacity = below(max_table + 1);
        m.Evict(m.capacity);
        bytes += SizeUpdate(m.capacity);
      }
      for (std::size_t f = below(6); f > 0; --f) {
        const bool huffman = below(2);
        const std::size_t kind = below(5);
        // One value in ten may run to 1200 bytes. That can exceed the whole 300-byte table, which
        // exercises the path where an addition empties it.
        const std::size_t value_max = below(10) ? 40 : 1200;
        // 0 stands for an empty table. Kinds 0 and 1 cannot be built then and fall through to the
        // last branch, which adds a new field.
        const uint64_t dynamic = m.entries.empty() ? 0 : 62 + below(m.entries.size());
        if (kind == 0 && dynamic) {
          bytes += Indexed(dynamic);
          want.push_back(m.entries[dynamic - 62]);
        } else if (kind == 1 && dynamic) {  // name of a dynamic entry
          // The name is copied, not referenced: Insert evicts before it stores and may remove the
          // very entry the name came from.
          const std::string name = m.entries[dynamic - 62].first, value = text(value_max);
          bytes += Literal(0x40, dynamic, "", value, huffman);
          want.emplace_back(name, value);
          m.Insert(name, value);
        } else if (kind == 2) {  // name of a static entry
          const std::string value = text(value_max);
          bytes += Literal(0x40, 31, "", value, huffman);
          want.emplace_back("content-type", value);
          m.Insert("content-type", value);
        } else if (kind == 3) {
          // Without indexing, the field is expected in the output but must leave the model, and so
          // the decoder's table, alone.
          const std::string value = text(value_max);
          bytes += Literal(0x00, 0, "x-plain", value, huffman);
          want.emplace_back("x-plain", value);
        } else {
          const std::string name = "x-" + text(12), value = text(value_max);
          bytes += Literal(0x40, 0, name, value, huffman);
          want.emplace_back(name, value);
          m.Insert(name, value);
        }
      }
      Collector got;
      ASSERT_TRUE(Decode(d, bytes, got)) << "block " << block;
      ASSERT_EQ(got.fields, want) << "block " << block;
      ASSERT_EQ(d.TableSize(), m.size) << "block " << block;
      // Equal sizes could hide an entry whose bytes were overwritten when the storage wrapped, so
      // the whole table is compared after each block.
      ASSERT_EQ(TableOf(d), Fields(m.entries.begin(), m.entries.end())) << "block " << block;
    }
  }
}

TEST(HpackDecoderTest, TableSizeUpdates) {
  {
    HpackDecoder d;
    for (const Step& step : kRequests) {
      Collector got;
      ASSERT_TRUE(Decode(d, Bytes(step.plain), got));
    }
    // Lowering evicts from the oldest end.
    Collector got;
    // From 164 bytes, dropping the oldest entry, :authority with 57, leaves 107, which fits in
    // 110.
    ASSERT_TRUE(Decode(d, SizeUpdate(110), got));
    EXPECT_EQ(TableOf(d), (Fields{{"custom-key", "custom-value"}, {"cache-control", "no-cache"}}));
    EXPECT_EQ(d.TableSize(), 107u);
    // Several at the start of a block, then fields: the table is empty.
    ASSERT_TRUE(Decode(d, SizeUpdate(0) + SizeUpdate(4096) + Bytes("82"), got));
    // The earlier block held only a size update, so got was still empty and this one field is all
    // it should contain.
    EXPECT_EQ(got.fields, (Fields{{":method", "GET"}}));
    EXPECT_EQ(d.TableSize(), 0u);
    // And the restored size holds entries again.
    ASSERT_TRUE(Decode(d, Literal(0x40, 0, "k", std::string(4000, 'v')), got));
    EXPECT_EQ(d.TableSize(), 4033u);
  }
  {
    // The limit given to the constructor is the highest a size update may ask for: 100 is accepted
    // and 101 refused.
    HpackDecoder d(100);
    Collector got;
    EXPECT_TRUE(Decode(d, SizeUpdate(100), got));
    EXPECT_FALSE(Decode(d, SizeUpdate(101), got));
  }
  {
    // A table of nothing: entries are delivered but never kept.
    HpackDecoder d(0);
    Collector got;
    // The second literal takes its name from static index 1, which works even though the dynamic
    // table can hold nothing.
    ASSERT_TRUE(Decode(d, Literal(0x40, 0, "a", "b") + Literal(0x40, 1, "", "c"), got));
    EXPECT_EQ(got.fields, (Fields{{"a", "b"}, {":authority", "c"}}));
    EXPECT_EQ(d.TableSize(), 0u);
    EXPECT_FALSE(Decode(d, Indexed(62), got));
    EXPECT_FALSE(Decode(d, SizeUpdate(1), got));
  }
}

TEST(HpackDecoderTest, ReportsStaticNames) {
  HpackDecoder d;
  Collector got;
  // Two content-type entries are added, first with the name spelled out, then by static index 31,
  // so they end up at 63 and 62. Each is then used as a whole field and as a name only, which
  // shows that where the name came from is stored with the entry.
  ASSERT_TRUE(Decode(d,
                     Bytes("82") + Indexed(8) + Literal(0x00, 4, "", "/x") + Literal(0x10, 23, "", "secret") +
                         Literal(0x40, 0, "content-type", "text/plain") + Literal(0x40, 31, "", "text/html") +
                         Indexed(62) + Indexed(63) + Literal(0x00, 62, "", "a") + Literal(0x00, 63, "", "b"),
                     got));
  EXPECT_EQ(got.fields, (Fields{{":method", "GET"},
                                {":status", "200"},
                                {":path", "/x"},
                                {"authorization", "secret"},
                                {"content-type", "text/plain"},
                                {"content-type", "text/html"},
                                {"content-type", "text/html"},
                                {"content-type", "text/plain"},
                                {"content-type", "a"},
                                {"content-type", "b"}}));
  // A literal name stays unmatched even when it spells a static one; a
  // dynamic entry keeps the static index its name came by.
  EXPECT_EQ(got.static_names, (std::vector<int>{2, 8, 4, 23, 0, 31, 31, 0, 31, 0}));
}

TEST(HpackDecoderTest, RawLiteralsAreViewsIntoTheBlock) {
  HpackDecoder d;
  Collector got;
  // Kept in a named string because the views collected below point into it; a temporary would be
  // gone by the time their addresses are compared.
  const std::string block = Literal(0x00, 4, "", "/raw") + Literal(0x00, 4, "", "/coded", true);
  ASSERT_TRUE(Decode(d, block, got));
  ASSERT_EQ(got.fields, (Fields{{":path", "/raw"}, {":path", "/coded"}}));
  auto in_block = [&](std::string_view v) {
    return v.data() >= block.data() && v.data() + v.size() <= block.data() + block.size();
  };
  EXPECT_TRUE(in_block(got.values[0]));
  // A Huffman-coded value has to be expanded somewhere else, so its view cannot lie within the
  // block.
  EXPECT_FALSE(in_block(got.values[1]));
}

// Blocks damaged at random must fail or succeed, never crash (best run under
// the sanitizers).
TEST(HpackDecoderTest, SurvivesDamagedBlocks) {
  std::mt19937 rng(11);
  HpackEncoder e;
  std::vector<std::string> blocks;
  // One encoder makes all the blocks, so later ones refer to entries added by earlier ones. The
  // fresh decoder below lacks those entries, which is a further way for a block to fail.
  for (const Fields* f : {&kReq1, &kReq2, &kReq3, &kResp1, &kResp2, &kResp3}) blocks.push_back(EncodeBlock(e, *f));
  int passed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string b = blocks[rng() % blocks.size()];
    for (int k = 1 + rng() % 3; k > 0; --k) b[rng() % b.size()] = static_cast<char>(rng());
    // One block in four is also cut short, possibly to nothing.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    HpackDecoder d(256 + rng() % 4096);
    Collector got;
    passed += Decode(d, b, got);
  }
  // Guards against a decoder that rejects everything, which would survive the loop without its
  // deeper paths being run.
  EXPECT_GT(passed, 0);
}

TEST(HpackEncoderTest, ReproducesRfc7541HuffmanRequests) {
  // Our choices happen to be the ones made there.
  HpackEncoder e;
  HpackDecoder d;
  for (const Step& step : kRequests) {
    const std::string out = EncodeBlock(e, step.fields);
    // Compared as hex so that a mismatch prints readably. Matching bytes also show that no size
    // update is sent when the table size was left at its default.
    EXPECT_EQ(Hex(out), Hex(Bytes(step.huffman)));
    Collector got;
    ASSERT_TRUE(Decode(d, out, got));
    EXPECT_EQ(got.fields, step.fields);
    EXPECT_EQ(e.TableSize(), step.size);
  }
}

TEST(HpackEncoderTest, RoundTripsRfc7541Responses) {
  HpackEncoder e;
  // Moving away from the default makes the first block open with the update 3f e1 01, so the
  // output cannot be compared with the RFC's bytes and is checked by decoding it instead.
  e.SetPeerMaxTableSize(256);
  HpackDecoder d(256);
  for (const Step& step : kResponses) {
    const std::string out = EncodeBlock(e, step.fields);
    Collector got;
    ASSERT_TRUE(Decode(d, out, got)) << Hex(out);
    EXPECT_EQ(got.fields, step.fields);
    // The two tables are compared with each other, not with step.size, which counts the cookie
    // that this encoder leaves out.
    EXPECT_EQ(e.TableSize(), d.TableSize());
  }
  // The cookie was never indexed, so the tables differ from the example's
  // from there on.
  EXPECT_EQ(TableOf(d), (Fields{{"content-encoding", "gzip"},
                                {"date", std::string(kDate2)},
                                {":status", "307"},
                                {"location", std::string(kLocation)}}));
}

TEST(HpackEncoderTest, RepeatedBlockCostsAByteAField) {
  const Fields fields = {{":status", "200"},
                         {"content-type", "text/html; charset=utf-8"},
                         {"content-length", "1234"},
                         {"server", "ferni"},
                         {"date", "Tue, 15 Nov 1994 08:12:31 GMT"},
                         {"cache-control", "max-age=60"},
                         {"x-request-id", "4f3a"}};
  HpackEncoder e;
  HpackDecoder d;
  const std::string first = EncodeBlock(e, fields);
  const std::string second = EncodeBlock(e, fields);
  // One byte a field means that each was found whole in a table, at an index below 127, the
  // largest that a single byte can carry being 126.
  EXPECT_EQ(second.size(), fields.size()) << Hex(second);
  for (const std::string* block : {&first, &second}) {
    Collector got;
    ASSERT_TRUE(Decode(d, *block, got));
    EXPECT_EQ(got.fields, fields);
  }
  EXPECT_EQ(e.TableSize(), d.TableSize());
}

// Each static entry is one byte, and each static name goes by the first
// index that has it.
TEST(HpackEncoderTest, UsesTheStaticTable) {
  HpackDecoder d;
  std::string previous_name;
  int first_with_name = 0;
  for (int i = 1; i <= 61; ++i) {
    Collector entry;
    ASSERT_TRUE(Decode(d, Indexed(i), entry));
    const auto& [name, value] = entry.fields[0];
    // Static entries that share a name are neighbours, so a change of name marks the first index
    // that has it.
    if (name != previous_name) first_with_name = i;
    previous_name = name;
    // A new encoder for each entry, so that a hit can only come from the static table and not from
    // something an earlier round added.
    HpackEncoder e;
    std::string out;
    e.Encode(out, name, value);
    // These names are sent as never-indexed literals even when name and value match a static
    // entry, so the one-byte check does not apply to them.
    const bool sensitive = name == "authorization" || name == "cookie" || name == "set-cookie";
    if (!sensitive) {
      EXPECT_EQ(Hex(out), Hex(Indexed(i))) << name << ": " << value;
    }
    out.clear();
    e.Encode(out, name, "zz-not-static-zz");
    Collector got;
    ASSERT_TRUE(Decode(d, out, got)) << name;
    EXPECT_EQ(got.fields, (Fields{{name, "zz-not-static-zz"}}));
    // The decoder reports the static index the name came by, which is how the test sees the
    // encoder's choice without parsing its bytes.
    EXPECT_EQ(got.static_names, std::vector<int>{first_with_name}) << name;
  }
}

TEST(HpackEncoderTest, SensitiveFieldsAreNeverIndexed) {
  const struct {
    const char* name;
    std::string value;
    bool sensitive;  // as asked
    bool never_indexed;
  } cases[] = {
      {"x-token", "secret", true, true},
      {":status", "200", true, true},  // even over a static hit
      {"authorization", "Bearer abc", false, true},
      {"set-cookie", "id=1; Path=/", false, true},
      {"cookie", "a=1", false, true},
      {"cookie", std::string(19, 'c'), false, true},
      {"cookie", std::string(20, 'c'), false, false},
      {"x-token", "secret", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    HpackEncoder e;
    HpackDecoder d;
    std::string first, second;
    e.Encode(first, c.name, c.value, c.sensitive);
    e.Encode(second, c.name, c.value, c.sensitive);
    if (c.never_indexed) {
      EXPECT_EQ(first[0] & 0xF0, 0x10);
      // Identical bytes show that the first encoding left nothing behind that the second could
      // have used.
      EXPECT_EQ(first, second);
      EXPECT_EQ(e.TableSize(), 0u);
    } else {
      EXPECT_EQ(first[0] & 0xC0, 0x40);
      // The second time, the field is a single index byte, which proves that the first one was
      // stored. For cookies the cases place the border at 20 bytes: 19 are kept out of the table,
      // 20 go in.
      EXPECT_EQ(second.size(), 1u);
    }
    Collector got;
    ASSERT_TRUE(Decode(d, first + second, got));
    EXPECT_EQ(got.fields, (Fields{{c.name, c.value}, {c.name, c.value}}));
    EXPECT_EQ(d.TableSize(), e.TableSize());
  }
}

TEST(HpackEncoderTest, FieldsOverThreeQuartersOfTheTableAreNotIndexed) {
  const struct {
    std::size_t table, value;  // name "x-big" is 5 bytes, plus 32
    bool indexed;
  } cases[] = {
      {4096, 3035, true},  // 3072
      {4096, 3036, false},
      {256, 155, true},  // 192
      {256, 156, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << c.value);
    HpackEncoder e;
    e.SetPeerMaxTableSize(static_cast<uint32_t>(c.table));
    HpackDecoder d;
    std::string out;
    e.BeginBlock(out);
    // Marks where the field starts, since BeginBlock may have written a size update first: nothing
    // for 4096, three bytes for 256, one for 0.
    const std::size_t update = out.size();
    e.Encode(out, "x-big", std::string(c.value, 'v'));
    // The top two bits separate incremental indexing, 01, from the literals that are not added,
    // 00. The mask does not tell the latter's two kinds apart.
    EXPECT_EQ(out[update] & 0xC0, c.indexed ? 0x40 : 0x00);
    EXPECT_EQ(e.TableSize(), c.indexed ? c.value + 37 : 0);
    Collector got;
    ASSERT_TRUE(Decode(d, out, got));
    EXPECT_EQ(d.TableSize(), e.TableSize());
  }
}

TEST(HpackEncoderTest, SignalsTableSizeChanges) {
  const struct {
    uint32_t before;  // signalled in an earlier block
    std::vector<uint32_t> sizes;
    // The lowest size reached since the last block is sent if it is below the final one, then the
    // final size. For {100, 50, 200} that is 3f13 = 31 + 19 = 50, then 3fa901 = 31 + 41 + 128 =
    // 200. For {2048, 1024} the lowest is also the last, so one update is enough.
    const char* updates;
  } cases[] = {
      {4096, {}, ""},
      {4096, {4096}, ""},
      {4096, {8192}, ""},  // capped at 4096: no change
      {4096, {0}, "20"},
      {4096, {2048, 1024}, "3fe107"},
      {4096, {100, 4096}, "3f45 3fe11f"},  // lowered and raised: the low point first
      {4096, {100, 50, 200}, "3f13 3fa901"},
      {4096, {100, 4096, 5000}, "3f45 3fe11f"},
      {4096, {8192, 4096}, ""},
      {1000, {2000, 1000}, ""},  // raised and back: nothing to drop
      {1000, {500, 1000}, "3fd503 3fc907"},
      {1000, {4096}, "3fe11f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updates);
    HpackEncoder e;
    HpackDecoder d;
    e.SetPeerMaxTableSize(c.before);
    // Something in the table to evict.
    for (const Step& step : kRequests) {
      Collector got;
      ASSERT_TRUE(Decode(d, EncodeBlock(e, step.fields), got));
    }
    // The sizes all arrive between two blocks, so the encoder has to remember the low point and
    // not just the last value.
    for (uint32_t n : c.sizes) e.SetPeerMaxTableSize(n);
    std::string out;
    e.BeginBlock(out);
    EXPECT_EQ(Hex(out), Hex(Bytes(c.updates)));
    // EncodeBlock calls BeginBlock again, but the updates are already written, so this appends
    // fields only and the updates stay at the front.
    out += EncodeBlock(e, kReq3);
    Collector got;
    ASSERT_TRUE(Decode(d, out, got));
    EXPECT_EQ(got.fields, kReq3);
    // Shows why the low point matters: with {100, 4096} the decoder must fall from 164 bytes to 54
    // before growing again. If only 4096 were sent, it would keep entries that the encoder had
    // dropped, and later indexes would disagree.
    EXPECT_EQ(e.TableSize(), d.TableSize());
    // Signalled once.
    std::string again;
    e.BeginBlock(again);
    EXPECT_EQ(again, "");
  }
}

TEST(HpackEncoderTest, PeerTableOfNothing) {
  HpackEncoder e;
  e.SetPeerMaxTableSize(0);
  HpackDecoder d;
  const std::string first = EncodeBlock(e, kReq3);
  EXPECT_EQ(Hex(first.substr(0, 1)), "20");
  const std::string second = EncodeBlock(e, kReq3);
  // After the one-byte update to 0 the two blocks are the same, as nothing from the first could be
  // stored and referred to in the second.
  EXPECT_EQ(Hex(first.substr(1)), Hex(second));
  EXPECT_EQ(e.TableSize(), 0u);
  for (const std::string* block : {&first, &second}) {
    Collector got;
    ASSERT_TRUE(Decode(d, *block, got));
    EXPECT_EQ(got.fields, kReq3);
    EXPECT_EQ(d.TableSize(), 0u);
  }
}

// Random fields, repeats, sensitivity and size changes: the peer's decoder
// sees what was sent and keeps the same table, and what the table holds is
// found there.
TEST(HpackEncoderTest, RandomRoundTrips) {
  std::mt19937 rng(3);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::pair<std::string, std::string>> pool;
  for (int i = 0; i < 300; ++i) {
    static const char* const kNames[] = {"x-a", "x-b", "x-c", "x-long-name-for-a-custom-field", "content-type",
                                         "etag", "cookie", ":status", "set-cookie"};
    // One value in ten may be up to 899 bytes long, enough to exceed three quarters of the smaller
    // tables, so both indexed and unindexed fields occur.
    std::string value(below(i % 10 == 0 ? 900 : 30), '\0');
    for (char& c : value) c = static_cast<char>(below(4) ? 'a' + below(26) : below(256));
    // The first 20 fields use only the four x- names, which are not in the static table. They are
    // picked most often below, so that whole-field and name-only hits in the dynamic table are
    // frequent.
    pool.emplace_back(kNames[i < 20 ? below(4) : below(std::size(kNames))], value);
  }
  static const uint32_t kSizes[] = {0, 64, 256, 1000, 4096, 100000};
  HpackEncoder e;
  HpackDecoder d;
  for (int block = 0; block < 2000; ++block) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    if (below(20) == 0) {
      // Up to three changes before one block, so lowering and raising again between blocks comes
      // up too. 100000 is there for the cap at 4096.
      for (std::size_t k = 1 + below(3); k > 0; --k) e.SetPeerMaxTableSize(kSizes[below(std::size(kSizes))]);
    }
    std::string out;
    e.BeginBlock(out);
    // The size updates go first, on their own, so that the table read below
    // is the one the fields meet.
    Collector none;
    ASSERT_TRUE(Decode(d, out, none));
    ASSERT_EQ(e.TableSize(), d.TableSize());
    out.clear();
    // A field at a time, so that the table can be read between them.
    for (std::size_t f = below(8); f > 0; --f) {
      // Mostly from the start of the pool, so that fields repeat.
      const auto& [name, value] = pool[below(4) ? below(20) : below(pool.size())];
      // Taken before encoding, because Encode may add this field and evict others. It is the
      // decoder's table, which the checks above and below keep in step with the encoder's.
      const Fields table = TableOf(d);
      bool has_field = false, has_name = false;
      for (const auto& entry : table) {
        has_field |= entry.first == name && entry.second == value;
        has_name |= entry.first == name;
      }
      const bool sensitive = below(10) == 0;
      e.Encode(out, name, value, sensitive);
      const auto first = static_cast<uint8_t>(out[0]);
      if (has_field && !sensitive) {
        // The top bit marks a field sent purely as an index. Sensitive fields are left out since
        // they must go as literals even when the table has them.
        EXPECT_TRUE(first & 0x80) << name;
      } else if (has_name && name.starts_with("x-")) {  // not static: the name goes by its index
        // The name index sits in the low six bits with incremental indexing and in the low four
        // otherwise; 0 there would mean that the name was spelled out. Index 62 in four bits shows
        // as 15, with the remaining 47 in the next byte.
        EXPECT_NE(first & ((first & 0x40) ? 0x3F : 0x0F), 0) << name;
      }
      Collector got;
      ASSERT_TRUE(Decode(d, out, got)) << Hex(out);
      ASSERT_EQ(got.fields, (Fields{{name, value}}));
      ASSERT_EQ(e.TableSize(), d.TableSize());
      out.clear();
    }
  }
}

TEST(HuffmanTest, Rfc7541Strings) {
  const struct {
    std::string_view text;
    const char* hex;
  } cases[] = {
      {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
      {"no-cache", "a8eb 1064 9cbf"},
      {"custom-key", "25a8 49e9 5ba9 7d7f"},
      {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
      {"302", "6402"},
      {"307", "640e ff"},
      {"private", "aec3 771a 4b"},
      {kDate1, "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
      {kDate2, "d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff"},
      {kLocation, "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
      {"gzip", "9bd9 ab"},
      {kCookie,
       "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 "
       "3d50 07"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string coded = Bytes(c.hex);
    // Starting from "<" checks that both functions append to the string they are given instead of
    // replacing it.
    std::string out = "<";
    HuffmanEncode(c.text, out);
    // "302" takes 6 + 5 + 5 = 16 bits and needs no padding: 6402. "307" takes 6 + 5 + 6 = 17, so
    // seven one bits fill up the third byte: 640eff.
    EXPECT_EQ(Hex(out), Hex("<" + coded)) << c.text;
    EXPECT_EQ(HuffmanEncodedLength(c.text), coded.size()) << c.text;
    std::string text = "<";
    ASSERT_TRUE(HuffmanDecode(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), text)) << c.text;
    EXPECT_EQ(text, "<" + std::string(c.text));
  }
}

void ExpectRoundTrip(std::string_view s) {
  std::string coded;
  HuffmanEncode(s, coded);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next string.
  ASSERT_EQ(coded.size(), HuffmanEncodedLength(s)) << Hex(s);
  std::string back;
  ASSERT_TRUE(HuffmanDecode(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), back)) << Hex(s);
  EXPECT_EQ(Hex(back), Hex(s));
}

TEST(HuffmanTest, RoundTripsEveryByte) {
  std::string all;
  // An int, since a counter of one byte could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    all.push_back(static_cast<char>(c));
    // Alone, and repeated so that its code meets itself at every bit offset.
    ExpectRoundTrip(std::string(1, static_cast<char>(c)));
    ExpectRoundTrip(std::string(9, static_cast<char>(c)));
  }
  ExpectRoundTrip(all);
  // Reversed, so that neighbouring symbols also meet in the opposite order.
  ExpectRoundTrip(std::string(all.rbegin(), all.rend()));
}

TEST(HuffmanTest, RoundTripsRandomStrings) {
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 200, '\0');
    const bool text = i % 2;
    // Half the strings are printable ASCII, 32 to 126, with mostly short codes; the others draw on
    // all 256 byte values. Lengths run from 0 to 199, so the empty string can occur.
    for (char& c : s) c = static_cast<char>(text ? 32 + rng() % 95 : rng() % 256);
    ExpectRoundTrip(s);
  }
}

TEST(HuffmanTest, RejectsBadEncodings) {
  const struct {
    // In "ffff ffff 07" the decoder is back at the root after EOS and reads 00000 111, a proper
    // "0" with three bits of padding. The last step alone would look valid, so the input is
    // refused only because the failure flag is collected over all steps.
    const char* hex;
    const char* why;
  } cases[] = {
      {"ffff ffff", "EOS"},
      {"ffff ffff 07", "EOS, then a valid \"0\""},
      {"1f ffff fffc", "EOS after a symbol"},
      {"ff", "8 bits of padding"},
      {"1fff", "11 bits of padding"},
      {"00", "padding of zeros"},
      {"1e", "padding with a zero"},
      {"fe", "a code cut short"},
  };
  for (const auto& c : cases) {
    const std::string coded = Bytes(c.hex);
    std::string out = "kept";
    EXPECT_FALSE(HuffmanDecode(reinterpret_cast<const uint8_t*>(coded.data()), coded.size(), out)) << c.why;
    // Decoding writes into the enlarged string as it goes, so on failure it must be cut back to
    // its former length, with the earlier contents untouched.
    EXPECT_EQ(out, "kept") << c.why;
  }
}

}  // namespace
}  // namespace ferni::lib::http::detail
