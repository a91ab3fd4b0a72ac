#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

#include <cstring>

#include "lib/base/strings.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

void encodeHeader(char* out, RecordType type, uint16_t id, uint16_t content_length, uint8_t padding) {
  out[0] = static_cast<char>(kVersion1);
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(id >> 8);
  out[3] = static_cast<char>(id & 0xff);
  out[4] = static_cast<char>(content_length >> 8);
  out[5] = static_cast<char>(content_length & 0xff);
  out[6] = static_cast<char>(padding);
  out[7] = 0;
}

header decodeHeader(const char* in) {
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

char* putPair(char* out, std::string_view name, std::string_view value) {
  out = putSize(out, static_cast<uint32_t>(name.size()));
  out = putSize(out, static_cast<uint32_t>(value.size()));
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  return out + value.size();
}

std::string_view beginRequestBody() {
  static constexpr char kBody[8] = {0, static_cast<char>(kRoleResponder), 0, 0, 0, 0, 0, 0};
  return {kBody, sizeof kBody};
}

void envVars::Set(std::string_view name, std::string_view value) {
  if (Entry* e = find(name, 0)) {
    if (std::string_view(text_.data() + e->value_at, e->value_len) == value) return;
    std::string copy;
    if (inText(value)) value = copy = value;  // growing may move the text
    e->value_at = put(value);
    e->value_len = static_cast<uint32_t>(value.size());
    return;
  }
  Append(name, value);
}

void envVars::Append(std::string_view name, std::string_view value) {
  std::string copy;
  if (inText(value)) value = copy = value;
  const auto name_at = static_cast<uint32_t>(used_);
  char* out = grow(name.size() + value.size());
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  if (!value.empty()) std::memcpy(out + name.size(), value.data(), value.size());
  entries_.push_back(Entry{name_at, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(name_at + name.size()),
                           static_cast<uint32_t>(value.size())});
}

void envVars::AddHeader(std::string_view field, std::string_view value, std::size_t from) {
  std::string copy;
  if (inText(value)) value = copy = value;
  const auto name_at = static_cast<uint32_t>(used_);
  const auto name_len = static_cast<uint32_t>(5 + field.size());
  char* out = grow(name_len);
  std::memcpy(out, "HTTP_", 5);
  out += 5;
  for (char c : field) *out++ = c == '-' ? '_' : lib::ToUpperASCII(c);
  if (Entry* e = find(std::string_view(text_.data() + name_at, name_len), from)) {
    // Fields of one name join in one variable.
    used_ = name_at;
    const auto joined_at = static_cast<uint32_t>(used_);
    const std::size_t old_len = e->value_len;
    char* joined = grow(old_len + 2 + value.size());
    std::memmove(joined, text_.data() + e->value_at, old_len);
    std::memcpy(joined + old_len, ", ", 2);
    if (!value.empty()) std::memcpy(joined + old_len + 2, value.data(), value.size());
    e->value_at = joined_at;
    e->value_len = static_cast<uint32_t>(used_ - joined_at);
    return;
  }
  const uint32_t value_at = put(value);
  entries_.push_back(Entry{name_at, name_len, value_at, static_cast<uint32_t>(value.size())});
}

char* envVars::putWire(std::size_t i, char* out) const {
  const Entry& e = entries_[i];
  out = putSize(out, e.name_len);
  out = putSize(out, e.value_len);
  const char* text = text_.data();
  if (e.value_at == e.name_at + e.name_len) {
    // Appended together: name and value are one run of the text.
    std::memcpy(out, text + e.name_at, e.name_len + e.value_len);
  } else {
    std::memcpy(out, text + e.name_at, e.name_len);
    std::memcpy(out + e.name_len, text + e.value_at, e.value_len);
  }
  return out + e.name_len + e.value_len;
}

std::optional<std::string_view> envVars::Get(std::string_view name) const {
  if (Entry* e = const_cast<envVars*>(this)->find(name, 0)) {
    return std::string_view(text_.data() + e->value_at, e->value_len);
  }
  return std::nullopt;
}

envVars::Entry* envVars::find(std::string_view name, std::size_t from) {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.name_len != name.size()) continue;
    if (name.empty() || std::memcmp(text_.data() + e.name_at, name.data(), name.size()) == 0) return &e;
  }
  return nullptr;
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
