/*
 * Implements the run-time values: how they are stored, hashed, compared and looked up in maps.
 * Factories put larger contents in counted blocks that copies of a Value share, while short text
 * and scalars stay inside the Value. Map construction and lookup depend on KeyHash and EqualBool
 * agreeing about numeric keys, and EqualBool in turn rests on Equal, which recurses through lists
 * and maps. Errors and unknowns travel as ordinary values, so comparison hands them back instead
 * of throwing.
 */
#include "lib/cel/value.h"

#include <cmath>
#include <cstring>

#include "lib/cel/format_value.h"

namespace ferni::lib::cel {

namespace {

// A new block starts with a count of zero, so the factory that allocates it must call ref() once
// before storing it in `ref_`.
struct StringBlock final : RefCounted {
  std::string s;
};
struct ErrorBlock final : RefCounted {
  lib::Error err;
};
struct UnknownBlock final : RefCounted {
  std::vector<int64_t> ids;
};

const std::vector<Value>& emptyList() {
  static const std::vector<Value> kEmpty;
  return kEmpty;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null_type";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kTimestamp: return "google.protobuf.Timestamp";
    case Kind::kDuration: return "google.protobuf.Duration";
    case Kind::kType: return "type";
    case Kind::kObject: return "object";
    case Kind::kError: return "error";
    case Kind::kUnknown: return "unknown";
  }
  return "?";
}

// Identity only: two separate objects with the same contents are unequal unless the embedder
// overrides this.
Value ObjectValue::equal(const Value& other) const {
  return Value::Bool(other.isObject() && other.object() == this);
}
Value ObjectValue::convertToType(std::string_view type_name) const {
  return Value::ErrorText("type conversion error from '" + std::string(typeName()) + "' to '" +
                          std::string(type_name) + "'");
}
Value ObjectValue::field(std::string_view name) const {
  return Value::ErrorText("no such field '" + std::string(name) + "' on " + std::string(typeName()));
}
bool ObjectValue::hasField(std::string_view) const { return false; }
std::string ObjectValue::debugString() const { return std::string(typeName()) + "{}"; }

// Text of 16 bytes is stored inline with its length in `small_`; 17 bytes need a block.
Value Value::text(Kind k, std::string_view s) {
  Value v(k);
  if (s.size() <= kSmallMax) {
    v.small_ = static_cast<uint8_t>(s.size());
    // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!s.empty()) std::memcpy(v.u_.small, s.data(), s.size());
    return v;
  }
  auto* b = new StringBlock;
  b->s.assign(s);
  b->ref();
  v.ref_ = b;
  // The view stays valid in copies of the Value because they share this block and its string is
  // not changed afterwards.
  v.u_.sv = {b->s.data(), b->s.size()};
  return v;
}

Value Value::text(Kind k, std::string&& s) {
  if (s.size() <= kSmallMax) return text(k, std::string_view(s));
  Value v(k);
  auto* b = new StringBlock;
  b->s = std::move(s);
  b->ref();
  v.ref_ = b;
  // Taken from the block after the move, since moving a string may change where its characters
  // live.
  v.u_.sv = {b->s.data(), b->s.size()};
  return v;
}

// For long text `ref_` stays null, so release() frees nothing and the caller's memory must outlive
// the value.
Value Value::borrowed(Kind k, std::string_view s) {
  if (s.size() <= kSmallMax) return text(k, s);
  Value v(k);
  v.u_.sv = {s.data(), s.size()};
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v(Kind::kList);
  auto* d = new ListData;
  d->items = std::move(items);
  d->ref();
  v.ref_ = d;
  return v;
}

// The first entry with a given key wins and insertion order is kept. The block is referenced by
// `v` before filling starts, so `v` owns it throughout.
Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  Value v(Kind::kMap);
  auto* d = new MapData;
  d->ref();
  v.ref_ = d;
  d->entries.reserve(entries.size());
  for (auto& e : entries) {
    // Small maps are searched linearly while being built.
    if (d->entries.size() < 8) {
      if (d->find(e.first) >= 0) continue;
      d->entries.push_back(std::move(e));
      continue;
    }
    // The index appears once eight entries are stored and a ninth arrives: 8 * 2 + 2 = 18 needs 32
    // buckets.
    if (d->buckets_.empty()) d->buildIndex();
    if (d->find(e.first) >= 0) continue;
    d->entries.push_back(std::move(e));
    // Keeps at least half the buckets empty. With 32 buckets, the 17th entry gives 34 > 32 and
    // triggers a rebuild to 64.
    if (d->entries.size() * 2 > d->buckets_.size()) {
      d->buildIndex();
    } else {
      size_t mask = d->buckets_.size() - 1;
      size_t i = KeyHash(d->entries.back().first) & mask;
      while (d->buckets_[i]) i = (i + 1) & mask;
      // The size after push_back is the new entry's index plus one, the form that buckets store.
      d->buckets_[i] = static_cast<uint32_t>(d->entries.size());
    }
  }
  return v;
}

Value Value::Object(const ObjectValue* obj) {
  Value v(Kind::kObject);
  obj->ref();
  v.ref_ = obj;
  // object() reads this pointer, while `ref_` only carries ownership; that lets BorrowedObject
  // share the same accessor.
  v.u_.obj = obj;
  return v;
}

Value Value::BorrowedObject(const ObjectValue* obj) {
  Value v(Kind::kObject);
  v.u_.obj = obj;
  return v;
}

Value Value::Error(lib::Error err) {
  Value v(Kind::kError);
  auto* b = new ErrorBlock;
  // An error that tests false is replaced, so an error value does not carry an empty one.
  b->err = err ? std::move(err) : lib::Error("unknown error");
  b->ref();
  v.ref_ = b;
  return v;
}

Value Value::Unknown(std::vector<int64_t> ids) {
  Value v(Kind::kUnknown);
  auto* b = new UnknownBlock;
  b->ids = std::move(ids);
  b->ref();
  v.ref_ = b;
  return v;
}

// Other kinds yield a shared empty list, whereas map(), error() and unknownIds() cast unchecked
// and need the right kind.
const std::vector<Value>& Value::list() const {
  return kind_ == Kind::kList ? static_cast<const ListData*>(ref_)->items : emptyList();
}
const MapData& Value::map() const { return *static_cast<const MapData*>(ref_); }
const lib::Error& Value::error() const { return static_cast<const ErrorBlock*>(ref_)->err; }
const std::vector<int64_t>& Value::unknownIds() const { return static_cast<const UnknownBlock*>(ref_)->ids; }

std::vector<Value>& Value::mutableList() {
  // The kind test must come first, as `ref_` can be null for other kinds. A non-list becomes a new
  // empty list; a shared list is replaced by its own copy, so other holders see no change.
  if (kind_ != Kind::kList || !ref_->unique()) {
    std::vector<Value> copy = list();
    *this = List(std::move(copy));
  }
  return const_cast<ListData*>(static_cast<const ListData*>(ref_))->items;
}

std::string_view Value::typeName() const {
  if (kind_ == Kind::kObject) return object()->typeName();
  return KindName(kind_);
}

std::string Value::debugString() const {
  std::string out;
  AppendDebug(out, *this);
  return out;
}

std::string Value::debugString(size_t max) const {
  std::string out;
  AppendDebugLimited(out, *this, max);
  return out;
}

// Keys that compare equal as numbers should land in the same bucket chain: 1, 1u and 1.0 all hash
// the bits of 1.
uint64_t KeyHash(const Value& key) {
  auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  };
  switch (key.kind()) {
    case Kind::kBool: return mix(key.boolValue() ? 0x51 : 0x50);
    case Kind::kInt: return mix(static_cast<uint64_t>(key.intValue()));
    case Kind::kUint: return mix(key.uintValue());
    case Kind::kDouble: {
      double d = key.doubleValue();
      // The range test precedes the cast because converting an out-of-range double is undefined.
      // Going through int64_t gives -1.0 the same bits as int -1.
      if (d >= -9.2e18 && d < 9.2e18 && d == std::trunc(d)) return mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
      if (d >= 0 && d < 1.8e19 && d == std::trunc(d)) return mix(static_cast<uint64_t>(d));
      // Fractions, NaN and infinities share one hash; equality then tells them apart.
      return mix(0x77);
    }
    case Kind::kString: {
      uint64_t h = 1469598103934665603ULL;
      for (unsigned char c : key.str()) h = (h ^ c) * 1099511628211ULL;
      return mix(h);
    }
    default: return mix(0x99);
  }
}

void MapData::buildIndex() {
  // The size stays a power of two so that `mask` can replace a modulo, and the spare room
  // guarantees that probing meets an empty bucket.
  size_t n = 16;
  while (n < entries.size() * 2 + 2) n *= 2;
  buckets_.assign(n, 0);
  size_t mask = n - 1;
  for (size_t e = 0; e < entries.size(); ++e) {
    size_t i = KeyHash(entries[e].first) & mask;
    while (buckets_[i]) i = (i + 1) & mask;
    // Stored plus one because zero marks an empty bucket.
    buckets_[i] = static_cast<uint32_t>(e + 1);
  }
}

ptrdiff_t MapData::find(const Value& key) const {
  // Maps of up to eight entries have no index and are scanned.
  if (buckets_.empty()) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (EqualBool(entries[i].first, key)) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  size_t mask = buckets_.size() - 1;
  // Probing starts at the hash and wraps around. Entries are not removed, so the first empty
  // bucket proves the key absent.
  for (size_t i = KeyHash(key) & mask; buckets_[i]; i = (i + 1) & mask) {
    size_t e = buckets_[i] - 1;
    if (EqualBool(entries[e].first, key)) return static_cast<ptrdiff_t>(e);
  }
  return -1;
}

Value NoSuchOverload(std::string_view function) {
  return Value::ErrorText("no such overload: " + std::string(function));
}
Value NoSuchKey(const Value& key) {
  // Keys may be long texts built by the expression: the message shows a
  // bounded prefix.
  constexpr size_t kShown = 128;
  std::string k;
  if (key.isString()) {
    std::string_view t = key.str();
    if (t.size() > kShown) {
      // `t[cut]` is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
      // back, so a two-byte character at 127 and 128 is left out whole.
      size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      k.assign(t.substr(0, cut)).append("...");
    } else {
      k.assign(t);
    }
  } else {
    k = key.debugString(kShown);
  }
  return Value::ErrorText("no such key: " + k);
}

namespace {

// -1, 0, 1 comparison of numbers of different kinds; 2 when unordered (NaN).
int compareNumbers(const Value& a, const Value& b) {
  // Negative values are settled before the cast, which would turn -1 into the largest uint64_t.
  auto cmpIntUint = [](int64_t i, uint64_t u) { return i < 0 ? -1 : (static_cast<uint64_t>(i) < u ? -1 : static_cast<uint64_t>(i) > u ? 1 : 0); };
  // Compares whole parts as integers, because converting the int to double could round it:
  // 9007199254740993 would become 9007199254740992.
  auto cmpDoubleInt = [](double d, int64_t i) {
    if (std::isnan(d)) return 2;
    // These bounds, -2^63 and 2^63, keep the later cast defined and also settle the infinities.
    if (d < -9223372036854775808.0) return -1;
    if (d >= 9223372036854775808.0) return 1;
    double t = std::trunc(d);
    int64_t ti = static_cast<int64_t>(t);
    if (ti < i) return -1;
    if (ti > i) return 1;
    // With equal whole parts the fraction decides: 2.5 against 2 gives 1, and -2.5 against -2
    // gives -1.
    return d > t ? 1 : d < t ? -1 : 0;
  };
  auto cmpDoubleUint = [](double d, uint64_t u) {
    if (std::isnan(d)) return 2;
    if (d < 0) return -1;
    if (d >= 18446744073709551616.0) return 1;
    double t = std::trunc(d);
    uint64_t tu = static_cast<uint64_t>(t);
    if (tu < u) return -1;
    if (tu > u) return 1;
    // Negative doubles have already returned, so truncation can only have rounded down and -1
    // cannot occur.
    return d > t ? 1 : 0;
  };
  switch (a.kind()) {
    case Kind::kInt:
      if (b.isInt()) return a.intValue() < b.intValue() ? -1 : a.intValue() > b.intValue() ? 1 : 0;
      if (b.isUint()) return cmpIntUint(a.intValue(), b.uintValue());
      {
        int r = cmpDoubleInt(b.doubleValue(), a.intValue());
        // The operands were swapped, so the sign is flipped, but 2 must survive as the mark for
        // unordered.
        return r == 2 ? 2 : -r;
      }
    case Kind::kUint:
      if (b.isUint()) return a.uintValue() < b.uintValue() ? -1 : a.uintValue() > b.uintValue() ? 1 : 0;
      if (b.isInt()) return -cmpIntUint(b.intValue(), a.uintValue());
      {
        int r = cmpDoubleUint(b.doubleValue(), a.uintValue());
        return r == 2 ? 2 : -r;
      }
    default: {
      double d = a.doubleValue();
      if (b.isInt()) return cmpDoubleInt(d, b.intValue());
      if (b.isUint()) return cmpDoubleUint(d, b.uintValue());
      double e = b.doubleValue();
      if (std::isnan(d) || std::isnan(e)) return 2;
      return d < e ? -1 : d > e ? 1 : 0;
    }
  }
}

bool isNumber(Kind k) { return k == Kind::kInt || k == Kind::kUint || k == Kind::kDouble; }

}  // namespace

int CompareNumbers(const Value& a, const Value& b) { return compareNumbers(a, b); }

Value Equal(const Value& a, const Value& b) { return Equal(a, b, nullptr); }

// The order of these tests matters: errors and unknowns return before an object could see them,
// and numbers are compared before differing kinds are declared unequal.
Value Equal(const Value& a, const Value& b, uint64_t* work) {
  if (work) *work += 1;
  if (a.isErrorOrUnknown()) return a;
  if (b.isErrorOrUnknown()) return b;
  if (a.isObject()) return a.object()->equal(b);
  // Equality is symmetric here, so the object is made the receiver.
  if (b.isObject()) return b.object()->equal(a);
  // NaN yields 2, so it equals nothing, itself included.
  if (isNumber(a.kind()) && isNumber(b.kind())) return Value::Bool(compareNumbers(a, b) == 0);
  if (a.kind() != b.kind()) return Value::Bool(false);
  switch (a.kind()) {
    case Kind::kNull: return Value::Bool(true);
    case Kind::kBool: return Value::Bool(a.boolValue() == b.boolValue());
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kType:
      // Adds one unit per full 64 bytes of the left text: 200 bytes add 3, and 63 add none.
      if (work) *work += a.str().size() >> 6;
      return Value::Bool(a.str() == b.str());
    case Kind::kTimestamp:
    case Kind::kDuration: return Value::Bool(a.seconds() == b.seconds() && a.nanos() == b.nanos());
    case Kind::kList: {
      const auto& x = a.list();
      const auto& y = b.list();
      if (x.size() != y.size()) return Value::Bool(false);
      Value firstErr;
      bool haveErr = false;
      for (size_t i = 0; i < x.size(); ++i) {
        Value e = Equal(x[i], y[i], work);
        if (e.isBool()) {
          // A definite false outranks an error from an earlier element; the first error or unknown
          // is returned only if no pair is unequal.
          if (!e.boolValue()) return e;
        } else if (!haveErr) {
          firstErr = std::move(e);
          haveErr = true;
        }
      }
      return haveErr ? firstErr : Value::Bool(true);
    }
    case Kind::kMap: {
      const MapData& x = a.map();
      const MapData& y = b.map();
      if (x.entries.size() != y.entries.size()) return Value::Bool(false);
      Value firstErr;
      bool haveErr = false;
      for (const auto& [k, v] : x.entries) {
        if (work && k.isString()) *work += k.str().size() >> 6;  // hashed to be found
        // Looking keys up makes entry order irrelevant. As the sizes match and keys within a map
        // are distinct, finding each key of `x` in `y` is enough.
        ptrdiff_t j = y.find(k);
        if (j < 0) return Value::Bool(false);
        Value e = Equal(v, y.entries[j].second, work);
        if (e.isBool()) {
          if (!e.boolValue()) return e;
        } else if (!haveErr) {
          firstErr = std::move(e);
          haveErr = true;
        }
      }
      return haveErr ? firstErr : Value::Bool(true);
    }
    default: return Value::Bool(false);
  }
}

// An error or unknown result counts as not equal, so map lookup treats it as a mismatch.
bool EqualBool(const Value& a, const Value& b) {
  Value r = Equal(a, b);
  return r.isBool() && r.boolValue();
}

}  // namespace ferni::lib::cel
