/*
 * Implements the checked accessors, the special constructors, the conversion to owned text and the
 * rendering of a tagged value. Accessors check kind_ before reading data_, because the kind says
 * more than the variant's alternative does: kString and kBytes share the same two alternatives.
 * String and ToString both end in AppendToString, which switches on the kind and reads through the
 * accessors.
 */
#include "ferni/placeholder_value.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace ferni {

namespace {
constexpr std::string_view kDefaultTimeLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

// " m=+1.000000002": the monotonic reading in seconds, nine decimals.
void appendMonotonic(std::string& out, int64_t ns) {
  const bool negative = ns < 0;
  // Negating as unsigned is defined even for INT64_MIN, where -ns would overflow. For ns =
  // -1,500,000,000 this gives 1,500,000,000 and the text " m=-1.500000000".
  const uint64_t abs = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // The longest text is 24 characters (prefix 3, sign 1, seconds 10, point 1, decimals 9), so
  // snprintf never truncates and n is the true length.
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", negative ? '-' : '+',
                        static_cast<unsigned long long>(abs / 1'000'000'000),
                        static_cast<unsigned long long>(abs % 1'000'000'000));
  out.append(buf, static_cast<size_t>(n));
}

template <class Int>
void appendDecimal(std::string& out, Int v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and its error code is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

[[noreturn]] void wrongKind(const char* accessor, PlaceholderValue::Kind kind) {
  // The kind is printed as its position in Kind, counted from 0: kString shows as 1.
  std::fprintf(stderr, "PlaceholderValue::%s called on a value of kind %d\n", accessor, static_cast<int>(kind));
  std::abort();
}
}  // namespace

PlaceholderValue PlaceholderValue::Byte(uint8_t b) { return PlaceholderValue(Kind::kByte, ByteValue{b}); }

PlaceholderValue PlaceholderValue::Runes(std::u32string r) { return PlaceholderValue(Kind::kRunes, std::move(r)); }

PlaceholderValue PlaceholderValue::TimeWithMonotonic(const lib::Time& t, int64_t monotonic_ns) {
  // The sentinel is not a reading anyone can have: clamp it away.
  if (monotonic_ns == kNoMonotonic) ++monotonic_ns;
  return PlaceholderValue(Kind::kTime, TimeValue{t, monotonic_ns});
}

template <class T>
const T& PlaceholderValue::get() const {
  // get_if returns null when T is not the alternative held, so callers must have matched kind_ to
  // T before this dereference.
  return *std::get_if<T>(&data_);
}

std::string_view PlaceholderValue::text() const {
  if (kind_ != Kind::kString && kind_ != Kind::kBytes) wrongKind("text", kind_);
  // Owned and borrowed texts share a kind, so the alternative held decides. For an owned text the
  // returned view points into this value and must not outlive it.
  if (auto* s = std::get_if<std::string>(&data_)) return *s;
  return get<std::string_view>();
}

uint8_t PlaceholderValue::byte() const {
  if (kind_ != Kind::kByte) wrongKind("byte", kind_);
  return get<ByteValue>().b;
}

const std::u32string& PlaceholderValue::runes() const {
  if (kind_ != Kind::kRunes) wrongKind("runes", kind_);
  return get<std::u32string>();
}

bool PlaceholderValue::boolean() const {
  if (kind_ != Kind::kBool) wrongKind("boolean", kind_);
  return get<bool>();
}

int64_t PlaceholderValue::int64() const {
  if (kind_ != Kind::kInt) wrongKind("int64", kind_);
  return get<int64_t>();
}

uint64_t PlaceholderValue::uint64() const {
  if (kind_ != Kind::kUint) wrongKind("uint64", kind_);
  return get<uint64_t>();
}

double PlaceholderValue::float64() const {
  // Widening float to double is exact, so one accessor serves both kinds without loss.
  if (kind_ == Kind::kFloat32) return get<float>();
  if (kind_ != Kind::kFloat64) wrongKind("float64", kind_);
  return get<double>();
}

const lib::Time& PlaceholderValue::time() const {
  if (kind_ != Kind::kTime) wrongKind("time", kind_);
  return get<TimeValue>().time;
}

std::optional<int64_t> PlaceholderValue::monotonic() const {
  if (kind_ != Kind::kTime) wrongKind("monotonic", kind_);
  int64_t m = get<TimeValue>().monotonic;
  if (m == kNoMonotonic) return std::nullopt;
  return m;
}

lib::Duration PlaceholderValue::duration() const {
  if (kind_ != Kind::kDuration) wrongKind("duration", kind_);
  return get<lib::Duration>();
}

const lib::Error& PlaceholderValue::error() const {
  if (kind_ != Kind::kError) wrongKind("error", kind_);
  return get<lib::Error>();
}

const PlaceholderObject& PlaceholderValue::object() const {
  if (kind_ != Kind::kObject) wrongKind("object", kind_);
  // The constructor turns a null pointer into kNull, so a value of kind kObject has something to
  // dereference.
  return *get<std::shared_ptr<const PlaceholderObject>>();
}

PlaceholderValue PlaceholderValue::ToOwned() const& {
  // Passing kind_ on keeps a borrowed byte string kBytes; the public string constructor would make
  // it kString.
  if (auto* view = std::get_if<std::string_view>(&data_)) return PlaceholderValue(kind_, std::string(*view));
  return *this;
}

PlaceholderValue PlaceholderValue::ToOwned() && {
  // Even an expiring value must copy a view, whose bytes belong to someone else; other contents
  // are moved out.
  if (auto* view = std::get_if<std::string_view>(&data_)) return PlaceholderValue(kind_, std::string(*view));
  return std::move(*this);
}

std::string PlaceholderValue::String() const { return ToString(*this); }

// Adds to out without clearing it, so one string can be built from several values. A new Kind
// needs its own case here: without one the switch falls through to the end and appends nothing.
void AppendToString(std::string& out, const PlaceholderValue& v) {
  using Kind = PlaceholderValue::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kString:
    case Kind::kBytes:
      out += v.text();
      return;
    case Kind::kByte:
      // The byte is taken as a code point, not copied raw: 0xE9 becomes the two UTF-8 bytes C3 A9.
      lib::AppendRune(out, v.byte());
      return;
    case Kind::kRunes:
      for (char32_t r : v.runes()) lib::AppendRune(out, r);
      return;
    case Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Kind::kInt:
      appendDecimal(out, v.int64());
      return;
    case Kind::kUint:
      appendDecimal(out, v.uint64());
      return;
    case Kind::kFloat64:
      lib::AppendFloat(out, v.float64(), 'f', -1, 64);
      return;
    case Kind::kFloat32:
      // The width 32 asks for the shortest digits that identify the float. The float nearest 0.1
      // gives 0.1, where 64 would spell out the widened value, 0.10000000149011612.
      lib::AppendFloat(out, v.float64(), 'f', -1, 32);
      return;
    case Kind::kTime:
      v.time().AppendFormat(out, kDefaultTimeLayout);
      if (auto m = v.monotonic()) appendMonotonic(out, *m);
      return;
    case Kind::kDuration:
      v.duration().AppendTo(out);
      return;
    case Kind::kError:
      out += v.error().message();
      return;
    case Kind::kObject:
      v.object().AppendText(out);
      return;
  }
}

std::string ToString(const PlaceholderValue& v) {
  std::string out;
  AppendToString(out, v);
  return out;
}

}  // namespace ferni
