#include "lib/http/h2/hpack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/base/same_bytes.h"

namespace ferni::lib::http::detail {
namespace {

struct StaticEntry {
  std::string_view name, value;
};

// RFC 7541 Appendix A, by index; 0 is not an index.
constexpr std::array<StaticEntry, 62> kStatic = {{
    {"", ""},
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};
constexpr uint32_t kStaticCount = 61;

// What an entry costs beyond its bytes (RFC 7541 4.1).
constexpr std::size_t kEntryOverhead = 32;

// Prefix integers are capped here: nothing we accept comes near, and an
// encoding that goes on past it is an error rather than an overflow.
constexpr uint64_t kMaxInt = 0xFFFFFFFF;

// RFC 7541 5.1. p < end on entry.
bool ReadInt(const uint8_t*& p, const uint8_t* end, unsigned prefix, uint32_t& out) {
  const uint32_t max = (1u << prefix) - 1;
  uint64_t v = *p++ & max;
  if (v < max) {
    out = static_cast<uint32_t>(v);
    return true;
  }
  // 2^32 - 1 needs five continuation bytes at most.
  for (unsigned shift = 0; shift <= 28; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    v += static_cast<uint64_t>(b & 0x7F) << shift;
    if (v > kMaxInt) return false;
    if (!(b & 0x80)) {
      out = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

void WriteLongInt(std::string& out, uint8_t first, uint32_t max, std::size_t v) {
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Most integers fit their prefix: one byte, without a call.
inline void WriteInt(std::string& out, uint8_t first, unsigned prefix, std::size_t v) {
  const uint32_t max = (1u << prefix) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  WriteLongInt(out, first, max, v);
}

// RFC 7541 5.2: a raw string is a view into the block, a Huffman-coded one
// is decoded into buf.
bool ReadString(const uint8_t*& p, const uint8_t* end, std::string& buf, std::string_view& out) {
  if (p == end) return false;
  const bool huffman = *p & 0x80;
  uint32_t len;
  if (!ReadInt(p, end, 7, len) || len > static_cast<std::size_t>(end - p)) return false;
  if (huffman) {
    buf.clear();
    if (!HuffmanDecode(p, len, buf)) return false;
    out = buf;
  } else {
    out = {reinterpret_cast<const char*>(p), len};
  }
  p += len;
  return true;
}

void WriteString(std::string& out, std::string_view s) {
  const std::size_t huffman = HuffmanEncodedLength(s);
  if (huffman < s.size()) {
    WriteInt(out, 0x80, 7, huffman);
    HuffmanEncode(s, out);
  } else {
    WriteInt(out, 0x00, 7, s.size());
    out.append(s);
  }
}

// The static names hashed into a table of 128 slots; each slot holds the
// first index with its name, 0 when empty. The hash gives each of the 52
// names a slot of its own, so a lookup is one probe and a compare.
constexpr unsigned kStaticSlots = 128;

constexpr unsigned StaticHash(std::string_view name) {
  const std::size_t n = name.size();
  return (static_cast<unsigned>(n) * 21 + static_cast<uint8_t>(name[0]) + static_cast<uint8_t>(name[n - 1]) * 8u +
          static_cast<uint8_t>(name[n < 4 ? n - 1 : 3])) &
         (kStaticSlots - 1);
}

constexpr std::array<uint8_t, kStaticSlots> kStaticByName = [] {
  std::array<uint8_t, kStaticSlots> slots{};
  for (uint32_t i = kStaticCount; i >= 1; --i) slots[StaticHash(kStatic[i].name)] = static_cast<uint8_t>(i);
  return slots;
}();

// No two names share a slot (entries of one name share theirs).
constexpr bool EachNameHasItsSlot() {
  for (uint32_t i = 1; i <= kStaticCount; ++i) {
    const uint32_t at = kStaticByName[StaticHash(kStatic[i].name)];
    if (kStatic[at].name != kStatic[i].name) return false;
  }
  return true;
}
static_assert(EachNameHasItsSlot());

struct StaticMatch {
  uint32_t field = 0;  // index of the exact (name, value)
  uint32_t name = 0;   // first index with the name
};

StaticMatch FindStatic(std::string_view name, std::string_view value) {
  StaticMatch m;
  if (name.empty()) return m;
  const uint32_t i = kStaticByName[StaticHash(name)];
  if (!i || kStatic[i].name != name) return m;
  m.name = i;
  // Entries sharing a name are adjacent.
  for (uint32_t j = i; j <= kStaticCount && kStatic[j].name == name; ++j) {
    if (kStatic[j].value == value) {
      m.field = j;
      break;
    }
  }
  return m;
}

// A hash of the bytes, good enough for a table of a hundred entries.
uint64_t Hash(std::string_view s, uint64_t seed) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = (seed ^ s.size()) * kMul;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

bool AlwaysSensitive(std::string_view name, std::string_view value) {
  // Short cookies could be guessed a few bytes at a time by an attacker
  // watching how well the table compresses them (RFC 7541 7.1).
  return name == "authorization" || name == "set-cookie" || (name == "cookie" && value.size() < 20);
}

// The bytes of a table's entries, appended in insertion order at increasing
// positions, so that the live ones are one run which eviction shortens from
// the front. When the buffer's end is reached the run moves back to its
// start; the buffer grows to twice the table size, which keeps those moves
// rare, and is not allocated again after that.
class EntryBytes {
 public:
  const char* At(uint64_t pos) const { return buf_.get() + (pos - base_); }
  uint64_t End() const { return base_ + used_; }

  // Whether n bytes go on after the newest without writing over or moving
  // any others. live_at: where the bytes still in use begin, End() if none.
  bool Fits(std::size_t n, uint64_t live_at) const { return live_at != End() && used_ + n <= size_; }

  // Appends a then b and returns their position. Unless Fits held, bytes
  // before live_at may be overwritten and those after it moved.
  uint64_t Append(std::string_view a, std::string_view b, uint64_t live_at, std::size_t table_size) {
    const std::size_t n = a.size() + b.size();
    if (live_at == End()) {
      base_ = End();
      used_ = 0;
    }
    if (used_ + n > size_) MakeRoom(n, live_at, table_size);
    char* to = buf_.get() + used_;
    if (!a.empty()) std::memcpy(to, a.data(), a.size());
    if (!b.empty()) std::memcpy(to + a.size(), b.data(), b.size());
    const uint64_t at = End();
    used_ += n;
    return at;
  }

 private:
  void MakeRoom(std::size_t n, uint64_t live_at, std::size_t table_size) {
    const std::size_t live = static_cast<std::size_t>(End() - live_at);
    const char* from = At(live_at);
    if (size_ < 2 * table_size || live + n > size_) {
      const std::size_t grown = std::max(live + n, std::min(2 * table_size, std::max<std::size_t>(2 * size_, 512)));
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (live) std::memcpy(bigger.get(), from, live);
      buf_ = std::move(bigger);
      size_ = grown;
    } else if (live) {
      std::memmove(buf_.get(), from, live);
    }
    base_ = live_at;
    used_ = live;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  uint64_t base_ = 0;  // the position of buf_[0]
  std::size_t used_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Decoder

struct HpackDecoder::Impl {
  struct Entry {
    uint64_t at;  // of its bytes, name then value
    uint32_t name_len, value_len;
    int static_name;
  };

  // No size update can name more than kMaxInt anyway.
  explicit Impl(std::size_t max) : max_table(std::min<std::size_t>(max, kMaxInt)), capacity(max_table) {}

  std::size_t max_table;
  std::size_t capacity;  // the size the peer set, max_table at most
  std::size_t size = 0;

  std::vector<Entry> ring;  // a power of two long, grown as entries come
  uint64_t inserted = 0;
  std::size_t count = 0;
  EntryBytes bytes;

  std::string name_buf, value_buf;  // Huffman-decoded strings

  const Entry& Oldest() const { return ring[(inserted - count) & (ring.size() - 1)]; }

  void EvictOldest() {
    const Entry& e = Oldest();
    size -= e.name_len + e.value_len + kEntryOverhead;
    --count;
  }

  void Shrink() {
    while (size > capacity) EvictOldest();
  }

  bool Lookup(uint32_t index, std::string_view& name, std::string_view& value, int& static_name) const {
    if (index <= kStaticCount) {
      name = kStatic[index].name;
      value = kStatic[index].value;
      static_name = static_cast<int>(index);
      return true;
    }
    const uint64_t back = index - kStaticCount - 1;
    if (back >= count) return false;
    const Entry& e = ring[(inserted - 1 - back) & (ring.size() - 1)];
    const char* b = bytes.At(e.at);
    name = {b, e.name_len};
    value = {b + e.name_len, e.value_len};
    static_name = e.static_name;
    return true;
  }

  void Grow() {
    std::vector<Entry> bigger(std::max<std::size_t>(16, 2 * ring.size()));
    for (uint64_t seq = inserted - count; seq != inserted; ++seq)
      bigger[seq & (bigger.size() - 1)] = ring[seq & (ring.size() - 1)];
    ring = std::move(bigger);
  }

  // RFC 7541 4.4. name may be the name of an entry, even one this evicts;
  // it is then copied before its bytes can be written over.
  void Insert(std::string_view& name, std::string_view value, int static_name, bool name_in_table) {
    const std::size_t entry = name.size() + value.size() + kEntryOverhead;
    while (count && size + entry > capacity) EvictOldest();
    if (entry > capacity) return;  // it empties the table and is not kept
    const uint64_t live_at = count ? Oldest().at : bytes.End();
    if (name_in_table && !bytes.Fits(entry - kEntryOverhead, live_at)) {
      name_buf.assign(name);
      name = name_buf;
    }
    if (count == ring.size()) Grow();
    ring[inserted & (ring.size() - 1)] = {bytes.Append(name, value, live_at, capacity),
                                          static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size()),
                                          static_name};
    ++inserted;
    ++count;
    size += entry;
  }
};

HpackDecoder::HpackDecoder(std::size_t max_table) : impl_(std::make_unique<Impl>(max_table)) {}
HpackDecoder::~HpackDecoder() = default;

std::size_t HpackDecoder::TableSize() const { return impl_->size; }

bool HpackDecoder::Decode(const uint8_t* block, std::size_t n, HpackFieldSink& sink) {
  Impl& d = *impl_;
  const uint8_t* p = block;
  const uint8_t* const end = block + n;
  bool fields = false;
  while (p < end) {
    const uint8_t first = *p;
    uint32_t index;
    std::string_view name, value;
    int static_name = 0;
    if (first & 0x80) {  // indexed (RFC 7541 6.1)
      if (!ReadInt(p, end, 7, index) || index == 0 || !d.Lookup(index, name, value, static_name)) return false;
      sink.OnField(name, value, static_name);
      fields = true;
      continue;
    }
    if ((first & 0xE0) == 0x20) {  // table size update (6.3), before any field
      if (fields || !ReadInt(p, end, 5, index) || index > d.max_table) return false;
      d.capacity = index;
      d.Shrink();
      continue;
    }
    // Literals (6.2): with incremental indexing, without, never indexed.
    const bool indexing = first & 0x40;
    if (!ReadInt(p, end, indexing ? 6 : 4, index)) return false;
    if (index == 0) {
      if (!ReadString(p, end, d.name_buf, name)) return false;
    } else if (!d.Lookup(index, name, value, static_name)) {
      return false;
    }
    if (!ReadString(p, end, d.value_buf, value)) return false;
    if (indexing) d.Insert(name, value, static_name, index > kStaticCount);
    sink.OnField(name, value, static_name);
    fields = true;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Encoder

// Entries live in a ring by sequence number (the count of inserts before
// them, mod 2^32); their index follows from how many came after. Two
// open-addressing tables over the sequence numbers find them by (name,
// value) and by name.
struct HpackEncoder::Impl {
  // 4096 / 32: the most entries the largest table can hold.
  static constexpr uint32_t kRing = kHpackDefaultTableSize / kEntryOverhead;
  static constexpr uint32_t kSlots = 2 * kRing;

  struct Entry {
    uint64_t at = 0;  // of its bytes, name then value
    uint32_t name_len = 0, value_len = 0;
    uint32_t name_tag = 0, field_tag = 0;
  };

  // tag is a hash with its low bit set, so 0 marks an empty slot.
  struct Slot {
    uint32_t tag = 0;
    uint32_t seq = 0;
  };
  using Slots = std::array<Slot, kSlots>;

  std::array<Entry, kRing> ring;
  EntryBytes bytes;
  Slots by_field, by_name;
  uint32_t inserted = 0;
  uint32_t count = 0;
  // Bumped by everything that changes the table: inserts, evictions and
  // size changes.
  uint64_t changes = 0;
  std::size_t size = 0;
  std::size_t capacity = kHpackDefaultTableSize;

  // A size change not yet signalled: the smallest size since the last
  // block and the latest.
  bool pending = false;
  std::size_t pending_min = 0, pending_last = 0;

  uint32_t IndexOf(uint32_t seq) const { return kStaticCount + 1 + (inserted - 1 - seq); }

  // The entry each name was last indexed or found in (its seq + 1; 0:
  // none), by a cheap key of the name: a response repeats most fields of
  // the one before, and this finds them without hashing either string.
  static constexpr uint32_t kRecent = 64;
  std::array<uint32_t, kRecent> recent{};
  static uint32_t RecentKey(std::string_view name) {
    const std::size_t n = name.size();
    if (n == 0) return 0;
    return static_cast<uint32_t>(n * 7 + static_cast<unsigned char>(name[0]) * 3 +
                                 static_cast<unsigned char>(name[n - 1]) + static_cast<unsigned char>(name[n / 2])) &
           (kRecent - 1);
  }
  // The live entry that holds exactly (name, value), if the recent list
  // remembers it.
  bool FindRecent(std::string_view name, std::string_view value, uint32_t& seq) const {
    const uint32_t r = recent[RecentKey(name)];
    if (r == 0) return false;
    seq = r - 1;
    if (inserted - 1 - seq >= count) return false;  // evicted since
    const Entry& e = ring[seq & (kRing - 1)];
    if (e.name_len != name.size() || e.value_len != value.size()) return false;
    const char* b = bytes.At(e.at);
    return SameBytes(b, name.data(), name.size()) && SameBytes(b + name.size(), value.data(), value.size());
  }
  void Remember(std::string_view name, uint32_t seq) { recent[RecentKey(name)] = seq + 1; }

  static void Add(Slots& slots, uint32_t tag, uint32_t seq) {
    uint32_t i = tag & (kSlots - 1);
    while (slots[i].tag) i = (i + 1) & (kSlots - 1);
    slots[i] = {tag, seq};
  }

  // Linear probing's deletion: later slots of the same probe run move back
  // into the gap.
  static void Remove(Slots& slots, uint32_t tag, uint32_t seq) {
    uint32_t i = tag & (kSlots - 1);
    while (slots[i].tag != tag || slots[i].seq != seq) i = (i + 1) & (kSlots - 1);
    for (uint32_t j = (i + 1) & (kSlots - 1); slots[j].tag; j = (j + 1) & (kSlots - 1)) {
      const uint32_t home = slots[j].tag & (kSlots - 1);
      // j stays when its home lies cyclically in (i, j].
      if (((j - home) & (kSlots - 1)) < ((j - i) & (kSlots - 1))) continue;
      slots[i] = slots[j];
      i = j;
    }
    slots[i].tag = 0;
  }

  bool FindField(std::string_view name, std::string_view value, uint32_t tag, uint32_t& seq) const {
    for (uint32_t i = tag & (kSlots - 1); by_field[i].tag; i = (i + 1) & (kSlots - 1)) {
      if (by_field[i].tag != tag) continue;
      const Entry& e = ring[by_field[i].seq & (kRing - 1)];
      const char* b = bytes.At(e.at);
      if (std::string_view(b, e.name_len) == name && std::string_view(b + e.name_len, e.value_len) == value) {
        seq = by_field[i].seq;
        return true;
      }
    }
    return false;
  }

  bool FindName(std::string_view name, uint32_t tag, uint32_t& seq) const {
    for (uint32_t i = tag & (kSlots - 1); by_name[i].tag; i = (i + 1) & (kSlots - 1)) {
      if (by_name[i].tag != tag) continue;
      const Entry& e = ring[by_name[i].seq & (kRing - 1)];
      if (std::string_view(bytes.At(e.at), e.name_len) == name) {
        seq = by_name[i].seq;
        return true;
      }
    }
    return false;
  }

  void EvictOldest() {
    ++changes;
    const uint32_t seq = inserted - count;
    const Entry& e = ring[seq & (kRing - 1)];
    Remove(by_name, e.name_tag, seq);
    Remove(by_field, e.field_tag, seq);
    size -= e.name_len + e.value_len + kEntryOverhead;
    --count;
  }

  void Shrink(std::size_t to) {
    while (size > to) EvictOldest();
  }

  // The caller has checked that the entry fits.
  void Insert(std::string_view name, std::string_view value, uint32_t name_tag, uint32_t field_tag) {
    const std::size_t entry = name.size() + value.size() + kEntryOverhead;
    Shrink(capacity - entry);
    const uint64_t live_at = count ? ring[(inserted - count) & (kRing - 1)].at : bytes.End();
    ++changes;
    const uint32_t seq = inserted++;
    ring[seq & (kRing - 1)] = {bytes.Append(name, value, live_at, capacity), static_cast<uint32_t>(name.size()),
                               static_cast<uint32_t>(value.size()), name_tag, field_tag};
    Add(by_name, name_tag, seq);
    Add(by_field, field_tag, seq);
    ++count;
    size += entry;
  }
};

HpackEncoder::HpackEncoder() : impl_(std::make_unique<Impl>()) {}
HpackEncoder::~HpackEncoder() = default;

std::size_t HpackEncoder::TableSize() const { return impl_->size; }

uint64_t HpackEncoder::Changes() const { return impl_->changes; }

bool HpackEncoder::HasPendingUpdate() const { return impl_->pending; }

void HpackEncoder::SetPeerMaxTableSize(uint32_t n) {
  Impl& e = *impl_;
  const std::size_t size = std::min<std::size_t>(n, kHpackDefaultTableSize);
  if (!e.pending) {
    if (size == e.capacity) return;
    e.pending = true;
    e.pending_min = size;
  }
  e.pending_min = std::min(e.pending_min, size);
  e.pending_last = size;
}

void HpackEncoder::BeginBlock(std::string& out) {
  Impl& e = *impl_;
  if (!e.pending) return;
  e.pending = false;
  // Gone up and back: the peer's decoder never needed to drop anything.
  if (e.pending_min >= e.capacity && e.pending_last == e.capacity) return;
  // A size lowered and raised again needs the low point signalled first, so
  // the peer evicts as far as it did (RFC 7541 4.2).
  if (e.pending_min < e.pending_last) {
    WriteInt(out, 0x20, 5, e.pending_min);
    e.Shrink(e.pending_min);
  }
  WriteInt(out, 0x20, 5, e.pending_last);
  ++e.changes;
  e.capacity = e.pending_last;
  e.Shrink(e.capacity);
}

void HpackEncoder::Encode(std::string& out, std::string_view name, std::string_view value, bool sensitive) {
  Impl& e = *impl_;
  // Sensitive fields are never in the table: a field found there is not.
  if (!sensitive && e.count) {
    uint32_t seq;
    if (e.FindRecent(name, value, seq)) {
      WriteInt(out, 0x80, 7, e.IndexOf(seq));
      return;
    }
  }
  sensitive = sensitive || AlwaysSensitive(name, value);
  const StaticMatch match = FindStatic(name, value);
  if (match.field && !sensitive) {
    WriteInt(out, 0x80, 7, match.field);
    return;
  }
  const std::size_t entry = name.size() + value.size() + kEntryOverhead;
  // An entry taking most of the table would flush everything else for one
  // field that may never repeat.
  const bool indexing = !sensitive && entry <= e.capacity / 4 * 3;
  uint32_t name_index = match.name;
  uint32_t name_tag = 0, field_tag = 0;
  if (indexing || (e.count && !(sensitive && name_index))) {
    const uint64_t h = Hash(name, 0);
    name_tag = static_cast<uint32_t>(h) | 1;
    field_tag = static_cast<uint32_t>(Hash(value, h)) | 1;
  }
  if (e.count) {
    uint32_t seq;
    if (!sensitive && e.FindField(name, value, field_tag, seq)) {
      e.Remember(name, seq);
      WriteInt(out, 0x80, 7, e.IndexOf(seq));
      return;
    }
    if (!name_index && e.FindName(name, name_tag, seq)) name_index = e.IndexOf(seq);
  }
  if (indexing)
    WriteInt(out, 0x40, 6, name_index);
  else
    WriteInt(out, sensitive ? 0x10 : 0x00, 4, name_index);
  if (!name_index) WriteString(out, name);
  WriteString(out, value);
  if (indexing) {
    e.Insert(name, value, name_tag, field_tag);
    e.Remember(name, e.inserted - 1);
  }
}

}  // namespace ferni::lib::http::detail
