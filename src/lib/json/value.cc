/*
 * Implements a JSON number that may hold its source text and up to three numeric forms, and a tree
 * value whose objects are vectors of members. A number's flags say which forms are usable, and
 * conversion, writing and comparison consult them before reading a field. Object edits look a name
 * up first, which keeps names unique, while access through the wrong kind or index prints a
 * message and aborts. The path functions at the end walk the tree, one step per name or index.
 */
#include "lib/json/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/base/strconv.h"

namespace ferni::lib::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "?";
}

// ---- Number ----

Number::Number(int64_t v) : d_(static_cast<double>(v)), i_(v), flags_(kHasInt64 | kHasDouble) {
  if (v >= 0) {
    u_ = static_cast<uint64_t>(v);
    flags_ |= kHasUint64;
  }
}

// Values above the int64 maximum get no int64 form. d_ may be rounded above 2^53, which is why
// readers prefer the integer forms.
Number::Number(uint64_t v) : d_(static_cast<double>(v)), u_(v), flags_(kHasUint64 | kHasDouble) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    i_ = static_cast<int64_t>(v);
    flags_ |= kHasInt64;
  }
}

Number::Number(double v) : d_(v), flags_(kHasDouble) {}

// Plain digits are accumulated exactly as an integer; a literal with a fraction or exponent goes
// straight to ParseFloat. The digits are not checked here, so the literal must already be
// validated.
Number Number::FromLiteral(std::string_view literal, bool keep_text) {
  Number n(0.0);
  n.flags_ = 0;
  if (keep_text) n.text_.assign(literal);
  if (literal.find_first_of(".eE") == std::string_view::npos && !literal.empty()) {
    const bool neg = literal[0] == '-';
    uint64_t mag = 0;
    bool overflow = false;
    for (size_t i = neg ? 1 : 0; i < literal.size(); ++i) {
      uint64_t d = static_cast<uint64_t>(literal[i] - '0');
      // Tests before multiplying, so mag never wraps. With mag 1844674407370955161, a next digit 5
      // gives exactly the uint64 maximum, while 6 lowers the bound to 1844674407370955160 and
      // counts as overflow.
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      constexpr uint64_t kInt64Limit = uint64_t{1} << 63;
      if (!neg) {
        n.u_ = mag;
        n.flags_ |= kHasUint64;
        if (mag < kInt64Limit) {
          n.i_ = static_cast<int64_t>(mag);
          n.flags_ |= kHasInt64;
        }
      } else if (mag <= kInt64Limit) {
        // The magnitude 2^63 has no positive int64 to negate, so the minimum is assigned directly.
        n.i_ = mag == kInt64Limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        n.flags_ |= kHasInt64;
      }
      // Larger magnitudes fall through to ParseFloat: 9007199254740993 keeps its exact integer
      // while its double becomes 9007199254740992. Negating after the cast keeps the sign of "-0".
      if (mag <= (uint64_t{1} << 53)) {  // exact as a double
        n.d_ = neg ? -static_cast<double>(mag) : static_cast<double>(mag);
        n.flags_ |= kHasDouble;
        return n;
      }
    }
  }
  // A literal such as 1e400 gets no double, and its flags stay empty.
  if (Result<double> d = ParseFloat(literal); d.ok()) {
    n.d_ = *d;
    n.flags_ |= kHasDouble;
  }
  return n;
}

std::optional<double> Number::toDouble() const {
  if (flags_ & kHasDouble) return d_;
  return std::nullopt;
}

// A literal such as 1e3 has no integer flag, yet yields 1000 through its double; 2.5 yields
// nothing.
std::optional<int64_t> Number::toInt64() const {
  if (flags_ & kHasInt64) return i_;
  // A double that holds an integer in range (2^63 itself is out).
  if ((flags_ & kHasDouble) && std::trunc(d_) == d_ && d_ >= -9223372036854775808.0 && d_ < 9223372036854775808.0)
    return static_cast<int64_t>(d_);
  return std::nullopt;
}

std::optional<uint64_t> Number::toUint64() const {
  if (flags_ & kHasUint64) return u_;
  if ((flags_ & kHasDouble) && std::trunc(d_) == d_ && d_ >= 0 && d_ < 18446744073709551616.0)
    return static_cast<uint64_t>(d_);
  return std::nullopt;
}

void Number::reduceToDouble() {
  // Clearing the text here would lose the number's only remaining content.
  if (!(flags_ & kHasDouble)) return;
  text_.clear();
  flags_ = kHasDouble;
}

bool Number::appendJSON(std::string& out) const {
  if (!text_.empty()) {
    out += text_;
    return true;
  }
  // Integer forms come before the double, which may be rounded.
  if (flags_ & kHasInt64) {
    out += std::to_string(i_);
    return true;
  }
  if (flags_ & kHasUint64) {
    out += std::to_string(u_);
    return true;
  }
  if (!std::isfinite(d_)) return false;
  AppendJSONFloat(out, d_);
  return true;
}

// Kept text rules out the integer branches, so a parsed 5 is formatted from its double and
// Number(5) from its int64.
void Number::format(std::string& out, const FmtSpec& spec) const {
  if (text_.empty() && (flags_ & kHasInt64)) {
    FormatInt(out, i_, spec, "int64");
  } else if (text_.empty() && (flags_ & kHasUint64)) {
    FormatUint(out, u_, spec, "uint64");
  } else if (flags_ & kHasDouble) {
    FormatFloatVerb(out, d_, 64, spec, "float64");
  } else {
    FmtPad(out, text_, spec);
  }
}

// Uses the most exact form both sides share. 1 and 1.0 share only the double and are equal; 1e400
// and 2e400 share none and differ by text.
bool Number::operator==(const Number& o) const {
  if ((flags_ & kHasInt64) && (o.flags_ & kHasInt64)) return i_ == o.i_;
  if ((flags_ & kHasUint64) && (o.flags_ & kHasUint64)) return u_ == o.u_;
  if ((flags_ & kHasDouble) && (o.flags_ & kHasDouble)) return d_ == o.d_;
  return text_ == o.text_ && flags_ == o.flags_;
}

// ---- Value ----

void Value::wrongKind(Kind wanted) const {
  std::fprintf(stderr, "json::Value: %s used as %s\n", std::string(KindName(kind())).c_str(),
               std::string(KindName(wanted)).c_str());
  std::abort();
}

// Linear search; names are unique, so the first match is the only one.
const Value* Value::find(std::string_view name) const {
  const Object* o = std::get_if<Object>(&data_);
  if (!o) return nullptr;
  for (const Member& m : *o)
    if (m.name == name) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view name) { return const_cast<Value*>(std::as_const(*this).find(name)); }

// On a non-object, find gives nullptr and object() then aborts. The returned reference lasts until
// members are added or removed, because they live in a vector.
Value& Value::set(std::string_view name, Value v) {
  if (Value* existing = find(name)) {
    *existing = std::move(v);
    return *existing;
  }
  Object& o = object();
  o.push_back(Member{std::string(name), std::move(v)});
  return o.back().value;
}

Value& Value::insert(size_t index, std::string_view name, Value v) {
  if (Value* existing = find(name)) {
    *existing = std::move(v);
    return *existing;
  }
  Object& o = object();
  // An index past the end appends: 9 in a two-member object becomes 2.
  index = std::min(index, o.size());
  return o.insert(o.begin() + static_cast<ptrdiff_t>(index), Member{std::string(name), std::move(v)})->value;
}

std::optional<Value> Value::take(std::string_view name) {
  Object& o = object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->name == name) {
      // Moved out before erase, which shifts later members over this slot and invalidates the
      // iterator.
      Value v = std::move(it->value);
      o.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

void Value::insertAt(size_t index, Value v) {
  Array& a = array();
  if (index > a.size()) wrongIndex(index);
  a.insert(a.begin() + static_cast<ptrdiff_t>(index), std::move(v));
}

void Value::removeAt(size_t index) {
  Array& a = array();
  if (index >= a.size()) wrongIndex(index);
  a.erase(a.begin() + static_cast<ptrdiff_t>(index));
}

void Value::wrongIndex(size_t index) const {
  std::fprintf(stderr, "json::Value: index %zu out of range (size %zu)\n", index, size());
  std::abort();
}

size_t Value::size() const {
  if (const Array* a = std::get_if<Array>(&data_)) return a->size();
  if (const Object* o = std::get_if<Object>(&data_)) return o->size();
  return 0;
}

// ---- paths ----

namespace {

// A canonical array index: "0" or digits without a leading zero.
std::optional<size_t> parseIndex(std::string_view s) {
  // Eighteen digits stay below 10^18, so n cannot overflow a 64-bit size_t. "00" is refused here,
  // "-1" by the digit check below.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// All levels share one path buffer: each appends its step, recurses and cuts back to base. The
// view given to found is therefore valid only during that call.
void removeMembers(Value& v, std::string_view name, std::string& path,
                   const std::function<void(std::string_view, Value)>& found) {
  const size_t base = path.size();
  if (v.isObject()) {
    // Taken before the loop, so the member vector does not change while it is iterated. The
    // removed value goes to found whole and is not searched itself.
    if (std::optional<Value> removed = v.take(name)) found(path, std::move(*removed));
    for (Value::Member& m : v.object()) {
      path += '/';
      path += m.name;
      removeMembers(m.value, name, path, found);
      path.resize(base);
    }
  } else if (v.isArray()) {
    Value::Array& a = v.array();
    for (size_t i = 0; i < a.size(); ++i) {
      path += '/';
      path += std::to_string(i);
      removeMembers(a[i], name, path, found);
      path.resize(base);
    }
  }
}

}  // namespace

const Value* FindPath(const Value& root, std::span<const std::string_view> path) {
  const Value* cur = &root;
  for (std::string_view step : path) {
    // The container decides how a step is read: "10" is a name in an object and an index in an
    // array. An empty path returns root.
    if (cur->isObject()) {
      cur = cur->find(step);
    } else if (cur->isArray()) {
      std::optional<size_t> i = parseIndex(step);
      cur = i && *i < cur->array().size() ? &cur->array()[*i] : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

Value* FindPath(Value& root, std::span<const std::string_view> path) {
  // Casting const away is sound because root came in as non-const.
  return const_cast<Value*>(FindPath(std::as_const(root), path));
}

void RemoveMembersNamed(Value& root, std::string_view name, std::string_view base_path,
                        const std::function<void(std::string_view path, Value removed)>& found) {
  std::string path(base_path);
  removeMembers(root, name, path, found);
}

}  // namespace ferni::lib::json
