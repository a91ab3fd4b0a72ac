// The Huffman code of HPACK string literals (RFC 7541 Appendix B). Decoding
// runs a nibble at a time through a transition table derived from the code
// table at compile time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/h2/hpack.h"

namespace ferni::lib::http::detail {
namespace {

// The low `len` bits of `bits` are the code, most significant bit first.
struct Code {
  uint32_t bits;
  uint8_t len;
};

constexpr int kEos = 256;

// clang-format off
constexpr std::array<Code, 257> kCodes = {{
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},   // 0-3
    {0xfffffe4, 28},  {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},   // 4-7
    {0xfffffe8, 28},  {0xffffea, 24},   {0x3ffffffc, 30}, {0xfffffe9, 28},   // 8-11
    {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},  {0xfffffec, 28},   // 12-15
    {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},   // 16-19
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},   // 20-23
    {0xffffff4, 28},  {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},   // 24-27
    {0xffffff8, 28},  {0xffffff9, 28},  {0xffffffa, 28},  {0xffffffb, 28},   // 28-31
    {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},      {0xffa, 12},       // ' ' ! " #
    {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},       // $ % & '
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},       // ( ) * +
    {0xfa, 8},        {0x16, 6},        {0x17, 6},        {0x18, 6},         // , - . /
    {0x0, 5},         {0x1, 5},         {0x2, 5},         {0x19, 6},         // 0 1 2 3
    {0x1a, 6},        {0x1b, 6},        {0x1c, 6},        {0x1d, 6},         // 4 5 6 7
    {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},         // 8 9 : ;
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},       // < = > ?
    {0x1ffa, 13},     {0x21, 6},        {0x5d, 7},        {0x5e, 7},         // @ A B C
    {0x5f, 7},        {0x60, 7},        {0x61, 7},        {0x62, 7},         // D E F G
    {0x63, 7},        {0x64, 7},        {0x65, 7},        {0x66, 7},         // H I J K
    {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},         // L M N O
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},         // P Q R S
    {0x6f, 7},        {0x70, 7},        {0x71, 7},        {0x72, 7},         // T U V W
    {0xfc, 8},        {0x73, 7},        {0xfd, 8},        {0x1ffb, 13},      // X Y Z [
    {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},     {0x22, 6},         // \ ] ^ _
    {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},          // ` a b c
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},         // d e f g
    {0x27, 6},        {0x6, 5},         {0x74, 7},        {0x75, 7},         // h i j k
    {0x28, 6},        {0x29, 6},        {0x2a, 6},        {0x7, 5},          // l m n o
    {0x2b, 6},        {0x76, 7},        {0x2c, 6},        {0x8, 5},          // p q r s
    {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},         // t u v w
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},      // x y z {
    {0x7fc, 11},      {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},   // | } ~ 127
    {0xfffe6, 20},    {0x3fffd2, 22},   {0xfffe7, 20},    {0xfffe8, 20},     // 128-131
    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},   {0x7fffd9, 23},    // 132-135
    {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},    // 136-139
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},    // 140-143
    {0xffffec, 24},   {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},    // 144-147
    {0xffffee, 24},   {0x7fffe1, 23},   {0x7fffe2, 23},   {0x7fffe3, 23},    // 148-151
    {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},   {0x7fffe5, 23},    // 152-155
    {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},    // 156-159
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},    // 160-163
    {0x3fffdc, 22},   {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},    // 164-167
    {0x7fffea, 23},   {0x3fffdd, 22},   {0x3fffde, 22},   {0xfffff0, 24},    // 168-171
    {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},   {0x7fffec, 23},    // 172-175
    {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},    // 176-179
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},    // 180-183
    {0xfffea, 20},    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},    // 184-187
    {0x7ffff0, 23},   {0x3fffe5, 22},   {0x3fffe6, 22},   {0x7ffff1, 23},    // 188-191
    {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},    {0x7fff1, 19},     // 192-195
    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},   // 196-199
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},   // 200-203
    {0x7ffffdf, 27},  {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},   // 204-207
    {0x7fff2, 19},    {0x1fffe3, 21},   {0x3ffffe6, 26},  {0x7ffffe0, 27},   // 208-211
    {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},  {0xfffff2, 24},    // 212-215
    {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},   // 216-219
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},   // 220-223
    {0xfffec, 20},    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},    // 224-227
    {0x3fffe9, 22},   {0x1fffe7, 21},   {0x1fffe8, 21},   {0x7ffff3, 23},    // 228-231
    {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},  {0x1ffffef, 25},   // 232-235
    {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},    // 236-239
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},   // 240-243
    {0x7ffffe7, 27},  {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},   // 244-247
    {0x7ffffeb, 27},  {0xffffffe, 28},  {0x7ffffec, 27},  {0x7ffffed, 27},   // 248-251
    {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},  {0x3ffffee, 26},   // 252-255
    {0x3fffffff, 30},                                                        // EOS
}};
// clang-format on

// The code as typed is canonical (codes ordered by length, then symbol) and
// complete; either failing means a typo in the table above.
constexpr bool Canonical() {
  uint64_t next = 0;  // the next code of the current length
  unsigned len = 0;
  for (unsigned l = 1; l <= 30; ++l) {
    for (int s = 0; s <= kEos; ++s) {
      if (kCodes[s].len != l) continue;
      next <<= l - len;
      len = l;
      if (kCodes[s].bits != next) return false;
      ++next;
    }
  }
  return len == 30 && next == (uint64_t{1} << 30);  // every 30-bit pattern used up
}
static_assert(Canonical());

// The decoder's states are the inner nodes of the code tree, each standing
// for the bits read since the last symbol: 256 of them for 257 leaves.
constexpr int kStates = 256;

// A child is an inner node (> 0; the root is never a child), a leaf (-1 - symbol),
// or absent (0) while the tree is built.
struct Node {
  int16_t child[2];
};

constexpr std::array<Node, kStates> BuildTree() {
  std::array<Node, kStates> tree{};
  int nodes = 1;
  for (int s = 0; s <= kEos; ++s) {
    int at = 0;
    for (int i = kCodes[s].len - 1; i > 0; --i) {
      int16_t& c = tree[at].child[(kCodes[s].bits >> i) & 1];
      if (c == 0) c = static_cast<int16_t>(nodes++);
      at = c;
    }
    tree[at].child[kCodes[s].bits & 1] = static_cast<int16_t>(-1 - s);
  }
  return tree;
}

// A step is what one nibble does from one state, packed in 32 bits: the
// next state's row in kSteps (state * 16: the next lookup is one add away,
// which is what the decoding loop waits on), the symbol, and flags.
enum : uint32_t {
  kRowMask = 0xFFFF,
  kSymShift = 16,
  kEmitShift = 24,
  kEmit = 1u << kEmitShift,  // the symbol completes in this nibble
  kAccept = 1u << 25,        // input may end here: nothing or up to 7 one bits pending
  kFail = 1u << 26,          // the nibble completes EOS
};

using Steps = std::array<uint32_t, kStates * 16>;

constexpr Steps BuildSteps() {
  const std::array<Node, kStates> tree = BuildTree();
  // The nodes a valid padding may end on: the root and the all-ones path up
  // to 7 bits deep.
  std::array<bool, kStates> accepting{};
  accepting[0] = true;
  for (int at = 0, depth = 1; depth <= 7; ++depth) {
    at = tree[at].child[1];
    accepting[at] = true;
  }
  Steps steps{};
  for (int state = 0; state < kStates; ++state) {
    for (int nibble = 0; nibble < 16; ++nibble) {
      uint32_t step = 0;
      int at = state;
      for (int i = 3; i >= 0; --i) {
        const int c = tree[at].child[(nibble >> i) & 1];
        if (c > 0) {
          at = c;
          continue;
        }
        const int sym = -1 - c;
        if (sym == kEos) {
          step = kFail;
          break;
        }
        // No code is shorter than 5 bits, so a nibble completes one at most.
        step |= kEmit | static_cast<uint32_t>(sym) << kSymShift;
        at = 0;
      }
      if (!(step & kFail)) {
        step |= static_cast<uint32_t>(at) * 16;
        if (accepting[at]) step |= kAccept;
      }
      steps[state * 16 + nibble] = step;
    }
  }
  return steps;
}

constexpr Steps kSteps = BuildSteps();

}  // namespace

std::size_t HuffmanEncodedLength(std::string_view s) {
  std::size_t bits = 0;
  for (unsigned char c : s) bits += kCodes[c].len;
  return (bits + 7) / 8;
}

void HuffmanEncode(std::string_view s, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + HuffmanEncodedLength(s));
  char* w = out.data() + at;
  // Fewer than 8 bits are held between symbols, so 38 at most.
  uint64_t acc = 0;
  unsigned held = 0;
  for (unsigned char c : s) {
    acc = (acc << kCodes[c].len) | kCodes[c].bits;
    held += kCodes[c].len;
    while (held >= 8) {
      held -= 8;
      *w++ = static_cast<char>(acc >> held);
    }
  }
  // Padded with the high bits of EOS, all ones.
  if (held) *w = static_cast<char>((acc << (8 - held)) | (0xFFu >> held));
}

bool HuffmanDecode(const uint8_t* in, std::size_t n, std::string& out) {
  const std::size_t at = out.size();
  // A symbol takes 5 bits at least; one byte more lets each step store its
  // symbol unconditionally.
  out.resize(at + n * 8 / 5 + 1);
  char* const begin = out.data() + at;
  char* w = begin;
  uint32_t step = kAccept;  // row 0: the root
  uint32_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t hi = kSteps[(step & kRowMask) + (in[i] >> 4)];
    *w = static_cast<char>(hi >> kSymShift);
    w += (hi >> kEmitShift) & 1;
    step = kSteps[(hi & kRowMask) + (in[i] & 0xF)];
    *w = static_cast<char>(step >> kSymShift);
    w += (step >> kEmitShift) & 1;
    seen |= hi | step;
  }
  // A failed step leads back to the root, so EOS is only looked for here,
  // once the output is dropped anyway.
  if ((seen & kFail) || !(step & kAccept)) {
    out.resize(at);
    return false;
  }
  out.resize(at + static_cast<std::size_t>(w - begin));
  return true;
}

}  // namespace ferni::lib::http::detail
