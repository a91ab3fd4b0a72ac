#include "lib/http/header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/http/control_bytes.h"

namespace ferni::lib::http {

namespace {

// Builds a field's string right in its place (a temporary string would
// cost a second copy as it moves in).
struct InPlace {
  std::string_view v;
  operator std::string() const { return std::string(v); }  // NOLINT(google-explicit-constructor)
};

// Appends a field built in place from its members. (Compilers without
// parenthesized aggregate initialization build it aside and move it in.)
template <class... Args>
Header::Field& emplaceField(std::vector<Header::Field>& fields, Args&&... args) {
#if defined(__cpp_aggregate_paren_init)
  return fields.emplace_back(std::forward<Args>(args)...);
#else
  fields.push_back(Header::Field{std::forward<Args>(args)...});
  return fields.back();
#endif
}

// Names are stored canonical; callers may ask in another case.
inline bool sameName(std::string_view stored, std::string_view asked) { return EqualFoldASCII(stored, asked); }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  // Eight bytes at a time while none can be a control byte, the last word
  // overlapping the one before; byte by byte from a flagged word on, and for
  // short values.
  const char* p = value.data();
  std::size_t n = value.size();
  for (; n >= 8; p += 8, n -= 8)
    if (detail::WordMayHoldControl(p)) break;
  if (n > 0 && n < 8 && value.size() >= 8 && !detail::WordMayHoldControl(value.data() + value.size() - 8)) return true;
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsCanonicalHeaderKey(std::string_view name) {
  bool canonical = true;
  // The class a letter must not have here: lower case first and after a
  // hyphen, upper case elsewhere.
  uint8_t wrong = detail::kLower;
  for (char c : name) {
    const uint8_t k = detail::kNameClasses[static_cast<unsigned char>(c)];
    if (k == detail::kNotToken) return true;  // left as is
    canonical &= detail::StaysCanonical(k, wrong);
  }
  return canonical;
}

namespace {

// Canonical form of a name made of token characters only.
void canonicalizeToken(std::string& name) {
  bool up = true;
  for (char& c : name) {
    // Letters only: bit 0x20 is the case.
    const char folded = static_cast<char>(c | 0x20);
    if (folded >= 'a' && folded <= 'z') c = up ? static_cast<char>(folded & ~0x20) : folded;
    up = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  canonicalizeToken(out);
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [n, v] : fields) Add(n, v);
}

namespace {

// Emptied field storage kept per thread: a few, of the sizes headers
// usually reserve.
constexpr std::size_t kSpareMin = 4, kSpareMax = 64, kSpares = 32;
struct Spares {
  std::vector<std::vector<Header::Field>> free;
  ~Spares();
};
// Trivially destroyed, so still readable when a header outlives the
// thread's spares at thread exit.
thread_local bool t_spares_gone = false;
thread_local Spares t_spares;
Spares::~Spares() { t_spares_gone = true; }

}  // namespace

Header::~Header() {
  const std::size_t cap = fields_.capacity();
  if (cap < kSpareMin || cap > kSpareMax || t_spares_gone) return;
  std::vector<std::vector<Field>>& free = t_spares.free;
  if (free.size() >= kSpares) return;
  fields_.clear();
  free.push_back(std::move(fields_));
}

void Header::Reserve(std::size_t n) {
  if (fields_.capacity() >= n) return;
  if (fields_.empty() && !t_spares_gone) {
    // The latest few are looked at: the sizes a road reserves repeat.
    std::vector<std::vector<Field>>& free = t_spares.free;
    const std::size_t last = free.size() > 4 ? free.size() - 4 : 0;
    for (std::size_t i = free.size(); i-- > last;) {
      if (free[i].capacity() < n) continue;
      fields_ = std::move(free[i]);
      if (i + 1 != free.size()) free[i] = std::move(free.back());
      free.pop_back();
      return;
    }
  }
  fields_.reserve(n);
}

std::string_view Header::Get(std::string_view name) const {
  if (!mayHold(name)) return {};
  for (const Field& f : fields_)
    if (!f.placeholder && sameName(f.name, name)) return f.value;
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!mayHold(name)) return out;
  for (const Field& f : fields_)
    if (!f.placeholder && sameName(f.name, name)) out.push_back(f.value);
  return out;
}

bool Header::Has(std::string_view name) const {
  if (!mayHold(name)) return false;
  for (const Field& f : fields_)
    if (sameName(f.name, name)) return true;
  return false;
}

void Header::Add(std::string_view name, std::string_view value) {
  // Adding to a name held as an empty list replaces the placeholder.
  for (auto it = mayHold(name) ? fields_.begin() : fields_.end(); it != fields_.end(); ++it) {
    if (it->placeholder && sameName(it->name, name)) {
      it->placeholder = false;
      it->checked = false;
      it->value.assign(value);
      return;
    }
  }
  append(name, value);
}

void Header::AppendChecked(std::string_view name, std::string_view value) {
  names_ |= nameBit(name);
  Field& f = emplaceField(fields_, InPlace{name}, InPlace{value}, false, true);
  canonicalizeToken(f.name);  // as cheap as asking whether it already is
}

void Header::AppendCheckedCanonical(std::string_view name, std::string_view value) {
  names_ |= nameBit(name);
  emplaceField(fields_, InPlace{name}, InPlace{value}, false, true);
}

void Header::SetChecked(std::string_view name, std::string_view value) {
  set(name, value, /*canonical=*/true).checked = true;
}

void Header::append(std::string_view name, std::string_view value, bool canonical) {
  names_ |= nameBit(name);
  if (canonical || IsCanonicalHeaderKey(name)) {
    emplaceField(fields_, InPlace{name}, InPlace{value});
  } else {
    emplaceField(fields_, CanonicalHeaderKey(name), InPlace{value});
  }
}

void Header::AppendCanonical(std::string_view name, std::string_view value) {
  names_ |= nameBit(name);
  emplaceField(fields_, InPlace{name}, InPlace{value});
}

void Header::Set(std::string_view name, std::string_view value) { set(name, value); }

Header::Field& Header::set(std::string_view name, std::string_view value, bool canonical) {
  auto first = mayHold(name) ? std::find_if(fields_.begin(), fields_.end(),
                                            [&](const Field& f) { return sameName(f.name, name); })
                             : fields_.end();
  if (first == fields_.end()) {
    append(name, value, canonical);  // no placeholder either
    return fields_.back();
  }
  first->value.assign(value);
  first->placeholder = false;
  first->checked = false;
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return sameName(f.name, name); }),
                fields_.end());
  return *first;
}

void Header::SetValues(std::string_view name, const std::vector<std::string>& values) {
  Del(name);
  if (values.empty()) {
    names_ |= nameBit(name);
    fields_.push_back(Field{CanonicalHeaderKey(name), {}, true});
    return;
  }
  for (const auto& v : values) Add(name, v);
}

void Header::Del(std::string_view name) {
  if (!mayHold(name)) return;
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
  if (first == fields_.end()) return;
  fields_.erase(std::remove_if(first, fields_.end(), [&](const Field& f) { return sameName(f.name, name); }),
                fields_.end());
}

void Header::DelCanonical(std::initializer_list<std::string_view> names) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) {
                                 for (std::string_view n : names)
                                   if (f.name == n) return true;
                                 return false;
                               }),
                fields_.end());
}

void Header::Remove(std::span<const bool> drop) {
  // (Removing leaves the name bits as they are: a bit only makes a lookup look.)
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(kept), fields_.end());
}

std::vector<std::string_view> Header::Keys() const {
  std::vector<std::string_view> keys;
  for (const Field& f : fields_) {
    if (std::none_of(keys.begin(), keys.end(), [&](std::string_view k) { return k == f.name; }))
      keys.push_back(f.name);
  }
  return keys;
}

std::size_t Header::Len() const { return Keys().size(); }

bool ListHasToken(std::string_view list, std::string_view token) {
  if (token.empty()) return false;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (sameName(trimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  if (!mayHold(name)) return false;
  for (const Field& f : fields_)
    if (!f.placeholder && sameName(f.name, name) && ListHasToken(f.value, token)) return true;
  return false;
}

bool Header::operator==(const Header& other) const {
  auto keys = Keys();
  if (keys.size() != other.Len()) return false;
  for (std::string_view k : keys) {
    if (Values(k) != other.Values(k) || Has(k) != other.Has(k)) return false;
  }
  return true;
}

std::vector<std::string_view> SplitList(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = trimOWS(value.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace ferni::lib::http
