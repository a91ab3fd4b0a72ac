// Bytes waiting to go out on an HTTP/2 connection (internal).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ferni::lib::http::detail {

// Grows without initialising what it adds, so that file bytes and frame
// payloads can be read straight into it. Capacity starts at `first` and
// doubles up to `room` (a single larger request gets what it asks for).
// Blocks of 1 KiB to 16 KiB come from per-thread free lists: a stream's
// buffer is made and dropped with every response.
class H2OutBuffer {
 public:
  H2OutBuffer(std::size_t first, std::size_t room) : first_(first), room_(room) {}
  ~H2OutBuffer() { Release(); }
  H2OutBuffer(const H2OutBuffer&) = delete;
  H2OutBuffer& operator=(const H2OutBuffer&) = delete;

  const char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return cap_; }
  bool Empty() const { return size_ == 0; }
  // n more bytes at the end, uninitialised; where they start.
  char* Extend(std::size_t n);
  void Append(const void* p, std::size_t n) {
    if (n > 0) std::memcpy(Extend(n), p, n);
  }
  void Truncate(std::size_t n) { size_ = std::min(size_, n); }
  void Clear() { size_ = 0; }
  // Gives the memory back.
  void Release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  std::size_t first_, room_;
};

}  // namespace ferni::lib::http::detail
