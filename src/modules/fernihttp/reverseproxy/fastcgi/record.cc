#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

#include <cstring>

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

void envVars::Set(std::string_view name, std::string value) {
  if (std::string* v = Find(name)) {
    *v = std::move(value);
    return;
  }
  items_.emplace_back(std::string(name), std::move(value));
}

const std::string* envVars::Get(std::string_view name) const {
  for (const Item& it : items_) {
    if (it.first == name) return &it.second;
  }
  return nullptr;
}

std::string* envVars::Find(std::string_view name, std::size_t from) {
  for (std::size_t i = from; i < items_.size(); ++i) {
    if (items_[i].first == name) return &items_[i].second;
  }
  return nullptr;
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
