/*
 * Encodes and decodes record headers and keeps a request's variables in their wire form. envVars
 * appends encoded pairs to one text buffer, while its entries hold offsets into it, which stay
 * valid when the buffer moves. Replacing a value writes a fresh pair at the end and repoints the
 * entry, leaving the old bytes unused.
 */
#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

#include <cstring>

#include "lib/base/strings.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

void encodeHeader(char* out, RecordType type, uint16_t id, uint16_t content_length, uint8_t padding) {
  out[0] = static_cast<char>(kVersion1);
  out[1] = static_cast<char>(type);
  // Two-byte numbers go high byte first: a content length of 65500 is written as 0xFF, 0xDC.
  out[2] = static_cast<char>(id >> 8);
  out[3] = static_cast<char>(id & 0xff);
  out[4] = static_cast<char>(content_length >> 8);
  out[5] = static_cast<char>(content_length & 0xff);
  out[6] = static_cast<char>(padding);
  out[7] = 0;
}

header decodeHeader(const char* in) {
  // Plain char may be signed, and a byte such as 0xDC would then spoil the shifts and ORs below.
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  header h;
  h.Version = b[0];
  h.Type = static_cast<RecordType>(b[1]);
  h.ID = static_cast<uint16_t>(b[2] << 8 | b[3]);
  h.ContentLength = static_cast<uint16_t>(b[4] << 8 | b[5]);
  h.PaddingLength = b[6];
  h.Reserved = b[7];
  return h;
}

// The caller provides the room: a 9-byte name with a 200-byte value takes 1 + 4 + 9 + 200 = 214
// bytes. Empty views skip memcpy, as their pointer may be null.
char* putPair(char* out, std::string_view name, std::string_view value) {
  out = putSize(out, static_cast<uint32_t>(name.size()));
  out = putSize(out, static_cast<uint32_t>(value.size()));
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  out += name.size();
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  return out + value.size();
}

std::string_view beginRequestBody() {
  static constexpr char kBody[8] = {0, static_cast<char>(kRoleResponder), 0, 0, 0, 0, 0, 0};
  return {kBody, sizeof kBody};
}

void envVars::Set(std::string_view name, std::string_view value) {
  Entry* e = find(name, 0);
  if (e == nullptr) return Append(name, value);
  // Setting an equal value again returns early and uses up no text. Otherwise the entry keeps its
  // index, and e stays valid because write changes the text, not entries_.
  if ((*this)[static_cast<std::size_t>(e - entries_.data())].second == value) return;
  std::string name_copy, value_copy;
  if (inText(name)) name = name_copy = name;  // growing may move the text
  if (inText(value)) value = value_copy = value;
  *e = write(name, value);
}

void envVars::appendCopies(std::string_view name, std::string_view value) {
  const std::string name_copy(name), value_copy(value);  // growing may move the text
  entries_.push_back(write(name_copy, value_copy));
}

// Only value is copied when it lies in the text, so field must not be a view into it.
void envVars::AddHeader(std::string_view field, std::string_view value, std::size_t from) {
  std::string copy;
  if (inText(value)) value = copy = value;
  // Written as a new pair, then looked up by its name.
  const Entry added{static_cast<uint32_t>(used_), static_cast<uint32_t>(5 + field.size()),
                    static_cast<uint32_t>(value.size())};
  char* out = grow(added.wireLen());
  out = putSize(out, added.name_len);
  out = putSize(out, added.value_len);
  std::memcpy(out, "HTTP_", 5);
  for (std::size_t i = 0; i < field.size(); ++i) out[5 + i] = field[i] == '-' ? '_' : lib::ToUpperASCII(field[i]);
  if (!value.empty()) std::memcpy(out + added.name_len, value.data(), value.size());
  // The new pair is not in entries_ yet, so the search cannot match it against itself.
  Entry* e = find(std::string_view(out, added.name_len), from);
  if (e == nullptr) {
    entries_.push_back(added);
    return;
  }
  // Fields of one name join in one variable: the pair is written again in
  // the same place with the earlier value in front.
  const std::size_t old_len = e->value_len;
  const Entry joined{added.at, added.name_len, static_cast<uint32_t>(old_len + 2 + value.size())};
  // Rewinding used_ lets the joined pair overwrite the one just written. grow may move the text,
  // so base is taken after it.
  used_ = added.at;
  grow(joined.wireLen());
  char* base = text_.data();
  char* name = base + joined.at + joined.headLen();
  // The name moves before the lengths are written, since a longer length field would overwrite its
  // start. Joining 100 and 50 bytes gives 152, so the value's length takes 4 bytes instead of 1
  // and the name shifts by 3, overlapping itself; hence memmove.
  std::memmove(name, base + added.at + added.headLen(), added.name_len);
  char* head = putSize(base + joined.at, joined.name_len);
  putSize(head, joined.value_len);
  char* val = name + joined.name_len;
  // The earlier value lies before added.at, untouched by the rewrite. The new one is copied from
  // value again, as its first copy may be overwritten by now.
  std::memcpy(val, base + e->at + e->headLen() + e->name_len, old_len);
  std::memcpy(val + old_len, ", ", 2);
  if (!value.empty()) std::memcpy(val + old_len + 2, value.data(), value.size());
  *e = joined;
}

std::optional<std::string_view> envVars::Get(std::string_view name) const {
  // The cast only reaches the shared lookup; find changes nothing.
  if (Entry* e = const_cast<envVars*>(this)->find(name, 0)) {
    return (*this)[static_cast<std::size_t>(e - entries_.data())].second;
  }
  return std::nullopt;
}

// A linear scan that compares lengths before bytes. The returned pointer lasts until entries_
// grows.
envVars::Entry* envVars::find(std::string_view name, std::size_t from) {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.name_len != name.size()) continue;
    if (name.empty() || std::memcmp(text_.data() + e.at + e.headLen(), name.data(), name.size()) == 0) return &e;
  }
  return nullptr;
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
