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

// Copies the n bytes at src to dst and returns the end. The short strings of
// a head go with a few inline moves that read no byte past the last one; the
// rest with memcpy.
inline char* putBytes(char* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 32) {
    uint64_t a, b;
    if (n <= 16) {
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + n - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    } else {
      char x[16], y[16];
      std::memcpy(x, src, 16);
      std::memcpy(y, src + n - 16, 16);
      std::memcpy(dst, x, 16);
      std::memcpy(dst + n - 16, y, 16);
    }
  } else if (n < 8) {
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + n - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
  } else {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

// The bytes of "name: value\r\n".
inline std::size_t fieldLineSize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

// Writes "name: value\r\n" at p (room for fieldLineSize bytes) and returns the end.
inline char* putFieldLine(char* p, std::string_view name, std::string_view value) {
  p = putBytes(p, name.data(), name.size());
  *p++ = ':';
  *p++ = ' ';
  p = putBytes(p, value.data(), value.size());
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

// Appends "name: value\r\n" with one growth of out.
inline void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + fieldLineSize(name, value));
  putFieldLine(out.data() + at, name, value);
}

// Room for up to n more bytes at the end of out, written through a pointer:
// grown once, then cut to what was written.
class HeadSpace {
 public:
  HeadSpace(std::string& out, std::size_t n) : out_(out), at_(out.size()) { out.resize(at_ + n); }
  char* begin() { return out_.data() + at_; }
  // Ends the writing at p.
  void finish(const char* p) { out_.resize(static_cast<std::size_t>(p - out_.data())); }

 private:
  std::string& out_;
  std::size_t at_;
};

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
    case 200: out += std::string_view("HTTP/1.1 200 OK\r\n"); return;
    case 204: out += std::string_view("HTTP/1.1 204 No Content\r\n"); return;
    case 304: out += std::string_view("HTTP/1.1 304 Not Modified\r\n"); return;
    case 404: out += std::string_view("HTTP/1.1 404 Not Found\r\n"); return;
    default: break;
  }
  out += std::string_view("HTTP/1.1 ");
  appendInt(out, code);
  out += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += std::string_view("status code ");
    appendInt(out, code);
  } else {
    out += text;
  }
  out += kCRLF;
}

}  // namespace ferni::lib::http::detail
