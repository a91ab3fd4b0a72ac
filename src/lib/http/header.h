// HTTP header fields: names kept in canonical form ("content-type" becomes
// "Content-Type"), several values per name in the order they were added.
// Stored flat, in insertion order, so that a typical request's handful of
// fields costs no map nodes and lookups compare a few short strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferni::lib::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not a
// token character (a space, say) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Whether name is already canonical (no copy needed).
bool IsCanonicalHeaderKey(std::string_view name);

namespace detail {
// What a name's byte is to the canonical form: not a token character, a
// lower-case letter, an upper-case letter, a hyphen, another token character.
enum NameClass : uint8_t { kNotToken, kLower, kUpper, kHyphen, kOtherToken };
constexpr std::array<uint8_t, 256> MakeNameClasses() {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : std::string_view("!#$%&'*+.^_`|~")) t[c] = kOtherToken;
  for (int c = '0'; c <= '9'; ++c) t[c] = kOtherToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  t['-'] = kHyphen;
  return t;
}
inline constexpr std::array<uint8_t, 256> kNameClasses = MakeNameClasses();
// Walks a name's classes for its canonical form: whether the byte of class k
// keeps it canonical, given the class that must not come next (`wrong`,
// kLower at the start), which it then updates.
inline bool StaysCanonical(uint8_t k, uint8_t& wrong) {
  const bool ok = k != wrong;
  wrong = k == kHyphen ? kLower : kUpper;
  return ok;
}
}  // namespace detail

// Token characters of RFC 9110 (field names, methods, transfer codings).
inline bool IsTokenChar(unsigned char c) { return detail::kNameClasses[c] != detail::kNotToken; }
bool ValidHeaderFieldName(std::string_view name);
// Field values may hold visible ASCII, obs-text, spaces and tabs; never CR,
// LF, NUL or other control bytes.
bool ValidHeaderFieldValue(std::string_view value);

class Header {
 public:
  struct Field {
    std::string name;   // canonical
    std::string value;
    bool placeholder = false;  // name present with an empty list of values
    // Name and value already known fit for the wire (checked when they were
    // set), so the head writer skips checking them again.
    bool checked = false;
  };

  Header() = default;
  Header(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  // A header's room for fields goes to its thread's spares, for the next
  // one that reserves (most headers of a request road hold about as many).
  ~Header();
  Header(const Header&) = default;
  Header& operator=(const Header&) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // The first value of name (any case), "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of name in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Whether name is present (with values, or set to an empty list).
  bool Has(std::string_view name) const;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
  // Replaces every value of name by these; an empty list keeps the name
  // present without values (which, for Content-Type, stops sniffing).
  void SetValues(std::string_view name, const std::vector<std::string>& values);
  void Del(std::string_view name);
  // Removes, in one pass, every field whose name is one of these canonical
  // names (placeholders included).
  void DelCanonical(std::initializer_list<std::string_view> names);
  // Removes the fields whose drop[i] is set (drop has one entry per field);
  // the rest keep their order and their marks.
  void Remove(std::span<const bool> drop);
  void Clear() {
    fields_.clear();
    names_ = 0;
  }
  // Room for n fields without growing (a fresh header's first fields would
  // otherwise move it several times), from the thread's spares when one fits.
  void Reserve(std::size_t n);

  // Appends a field whose name the caller has already made canonical.
  void AddCanonical(std::string name, std::string value) {
    names_ |= nameBit(name);
    fields_.push_back(Field{std::move(name), std::move(value), false});
  }
  // The same from views (no temporary strings).
  void AppendCanonical(std::string_view name, std::string_view value);
  // Appends a field whose name and value the caller has already checked
  // (see ValidHeaderFieldName and ValidHeaderFieldValue); the name is made
  // canonical.
  void AppendChecked(std::string_view name, std::string_view value);
  // The same for a name the caller also knows to be canonical.
  void AppendCheckedCanonical(std::string_view name, std::string_view value);
  // Set, for a canonical name and a value that the server made itself and
  // knows fit for the wire (its own constants, formatted dates and numbers).
  void SetChecked(std::string_view name, std::string_view value);

  // Fields in insertion order; placeholders included (check `placeholder`).
  const std::vector<Field>& Fields() const { return fields_; }
  // The caller may change any field: none counts as checked any more.
  std::vector<Field>& MutableFields() {
    for (Field& f : fields_) f.checked = false;
    names_ = kAnyName;
    return fields_;
  }
  // For code that changes few fields in place: every field keeps its mark,
  // and the caller clears `checked` on each field whose name or value it
  // changes (removing or reordering fields needs nothing).
  std::vector<Field>& FieldsKeepingChecks() {
    names_ = kAnyName;
    return fields_;
  }
  // Distinct names in first-appearance order.
  std::vector<std::string_view> Keys() const;
  std::size_t Len() const;  // distinct names
  bool Empty() const { return fields_.empty(); }

  // Whether some value of name, split at commas, holds token (any case).
  bool HasToken(std::string_view name, std::string_view token) const;

  bool operator==(const Header& other) const;

 private:
  // Set, returning the field that holds the value; canonical: the caller
  // gives the name in canonical form.
  Field& set(std::string_view name, std::string_view value, bool canonical = false);
  // Appends a field, its name made canonical.
  void append(std::string_view name, std::string_view value, bool canonical = false);

  // One bit per name held, from its length and last letter (any case): a
  // name whose bit is clear is absent without a look at the fields, which is
  // what most lookups of a request road find. Fields removed leave their bit;
  // fields handed out for changes set them all.
  static constexpr uint64_t kAnyName = ~uint64_t{0};
  static uint64_t nameBit(std::string_view name) {
    const unsigned last = name.empty() ? 0u : static_cast<unsigned char>(name.back()) | 0x20u;
    return uint64_t{1} << ((name.size() * 5 + last) & 63);
  }
  bool mayHold(std::string_view name) const { return (names_ & nameBit(name)) != 0; }

  std::vector<Field> fields_;
  uint64_t names_ = 0;
};

// Whether a comma-separated list value holds token (any case).
bool ListHasToken(std::string_view list, std::string_view token);

// Splits a comma-separated list value into its trimmed, non-empty elements.
std::vector<std::string_view> SplitList(std::string_view value);

}  // namespace ferni::lib::http
