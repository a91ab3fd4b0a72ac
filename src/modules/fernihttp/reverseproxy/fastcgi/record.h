// FastCGI 1.0 records: the 8-byte header every record starts with, the
// record types this client meets, and the length encoding of name-value
// pairs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferni::fernihttp::reverseproxy::fastcgi {

inline constexpr uint8_t kVersion1 = 1;
inline constexpr std::size_t kHeaderLen = 8;
// Content bytes of one record this client sends, at most.
inline constexpr std::size_t kMaxWrite = 65500;
// The largest record on the wire: header, content and padding.
inline constexpr std::size_t kMaxRecordLen = kHeaderLen + 65535 + 255;

inline constexpr uint16_t kRoleResponder = 1;

enum class RecordType : uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
};

struct header {
  uint8_t Version = 0;
  RecordType Type{};
  uint16_t ID = 0;
  uint16_t ContentLength = 0;
  uint8_t PaddingLength = 0;
  uint8_t Reserved = 0;
};

// Padding that makes header, content and padding a multiple of 8 bytes.
constexpr uint8_t paddingFor(std::size_t content_length) {
  return static_cast<uint8_t>((8 - content_length % 8) % 8);
}

// Writes the header of a record sent by this client (version 1, reserved 0).
void encodeHeader(char* out, RecordType type, uint16_t id, uint16_t content_length, uint8_t padding);
header decodeHeader(const char* in);

// A pair length: one byte below 128, else four bytes with the top bit set.
inline std::size_t encodedSizeLen(std::size_t n) { return n < 128 ? 1 : 4; }
// Writes n's encoding at out; returns the byte after it.
inline char* putSize(char* out, uint32_t n) {
  if (n < 128) {
    *out = static_cast<char>(n);
    return out + 1;
  }
  n |= 0x80000000u;
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + 4;
}
// Writes the pair (its two lengths, name and value) at out; returns the
// byte after it.
char* putPair(char* out, std::string_view name, std::string_view value);
// The 8-byte body of FCGI_BEGIN_REQUEST for the responder role; the
// keep-connection flag stays clear, so the application closes the
// connection when the request ends.
std::string_view beginRequestBody();

// The environment of one request: variable names and values, in the order
// they were set (the order on the wire is of no consequence to the
// application). A request has a few dozen, so a flat list serves; their
// text lives in one buffer already encoded as FCGI_PARAMS pairs, so
// building them costs an allocation or two, not two per variable, and
// sending them is copying runs of that buffer. Views taken from it last
// until the next change.
class envVars {
 public:
  struct Item {
    std::string_view first;   // name
    std::string_view second;  // value
  };

  // Sets name, replacing an earlier value of the same name.
  void Set(std::string_view name, std::string_view value);
  // Appends a name the caller knows is not set yet.
  void Append(std::string_view name, std::string_view value) {
    if (inText(name) || inText(value)) return appendCopies(name, value);
    entries_.push_back(write(name, value));
  }
  // The header field as "HTTP_" and its name upper-cased with "-" as "_";
  // a name already set from index `from` on gets ", " and value appended.
  void AddHeader(std::string_view field, std::string_view value, std::size_t from);
  // The value of name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Room for n variables of `bytes` bytes of text in all.
  void Reserve(std::size_t n, std::size_t bytes) {
    entries_.reserve(n);
    if (bytes > text_.size()) text_.resize(bytes);
  }

  class const_iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    Item operator*() const { return (*vars_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class envVars;
    const_iterator(const envVars* v, std::size_t i) : vars_(v), i_(i) {}
    const envVars* vars_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  std::size_t size() const { return entries_.size(); }
  Item operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    const char* name = text_.data() + e.at + e.headLen();
    return {std::string_view(name, e.name_len), std::string_view(name + e.name_len, e.value_len)};
  }

  // Variable i as an FCGI_PARAMS pair; variables set one after the other
  // lie side by side.
  std::string_view wire(std::size_t i) const {
    const Entry& e = entries_[i];
    return {text_.data() + e.at, e.headLen() + e.name_len + e.value_len};
  }
  std::size_t wireLen(std::size_t i) const { return entries_[i].wireLen(); }

 private:
  struct Entry {
    uint32_t at;  // where the pair (its lengths first) begins in the text
    uint32_t name_len, value_len;
    std::size_t headLen() const { return encodedSizeLen(name_len) + encodedSizeLen(value_len); }
    std::size_t wireLen() const { return headLen() + name_len + value_len; }
  };
  // Writes the pair at the end of the text; neither view may point into it.
  Entry write(std::string_view name, std::string_view value) {
    const Entry e{static_cast<uint32_t>(used_), static_cast<uint32_t>(name.size()),
                  static_cast<uint32_t>(value.size())};
    putPair(grow(e.wireLen()), name, value);
    return e;
  }
  // Append for views into the text.
  void appendCopies(std::string_view name, std::string_view value);
  // The entry of name from index `from` on, or null.
  Entry* find(std::string_view name, std::size_t from);
  bool inText(std::string_view s) const {
    const std::less<const char*> before;
    return !s.empty() && !before(s.data(), text_.data()) && before(s.data(), text_.data() + used_);
  }
  // n more bytes of text at the end, returning where they start.
  char* grow(std::size_t n) {
    if (text_.size() - used_ < n) [[unlikely]] text_.resize(std::max(2 * text_.size(), used_ + n));
    char* at = text_.data() + used_;
    used_ += n;
    return at;
  }

  // The text is the first used_ bytes; the rest is room (grown without a
  // fill of its own on each append).
  std::string text_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
