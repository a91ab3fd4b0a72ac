#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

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

std::size_t encodedSizeLen(std::size_t n) { return n < 128 ? 1 : 4; }

void appendSize(std::string& out, uint32_t n) {
  if (n < 128) {
    out.push_back(static_cast<char>(n));
    return;
  }
  n |= 0x80000000u;
  const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  out.append(b, 4);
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

std::string* envVars::Find(std::string_view name) {
  for (Item& it : items_) {
    if (it.first == name) return &it.second;
  }
  return nullptr;
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
