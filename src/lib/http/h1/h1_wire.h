// Small pieces of the HTTP/1.1 wire format that the server connection, its
// response writer and the client write (internal). Inline: they run per response.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/status.h"

namespace ferni::lib::http::detail {

inline constexpr std::string_view kCRLF = "\r\n";

inline std::span<const char> asSpan(std::string_view s) { return {s.data(), s.size()}; }

// Appends "name: value\r\n" with one growth of out.
inline void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

inline void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

inline void appendHex(std::string& out, uint64_t v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  out.append(buf, end);
}

inline void appendStatusLine(std::string& out, int code) {
  switch (code) {
    case 200: out += "HTTP/1.1 200 OK\r\n"; return;
    case 204: out += "HTTP/1.1 204 No Content\r\n"; return;
    case 304: out += "HTTP/1.1 304 Not Modified\r\n"; return;
    case 404: out += "HTTP/1.1 404 Not Found\r\n"; return;
    default: break;
  }
  out += "HTTP/1.1 ";
  appendInt(out, code);
  out += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code ";
    appendInt(out, code);
  } else {
    out += text;
  }
  out += kCRLF;
}

}  // namespace ferni::lib::http::detail
