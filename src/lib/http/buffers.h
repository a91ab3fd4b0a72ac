// Buffers of connections, lent out per event loop: an idle connection holds
// none, so many idle keep-alive connections cost little memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ferni::lib::http::detail {

// Size of pooled read buffers; larger request heads grow past it.
inline constexpr std::size_t kReadBufferSize = 8192;
// Write buffers keep at least this much capacity in the pool.
inline constexpr std::size_t kWriteBufferSize = 16384;

// A read buffer: bytes [begin, end) are received and not yet consumed.
class InBuffer {
 public:
  InBuffer() = default;
  ~InBuffer() { Release(); }
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;

  std::string_view View() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  bool HasStorage() const { return data_ != nullptr; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the data, at least min_free bytes when possible within
  // max_capacity (moving the data to the front or growing). Empty when the
  // buffer is full at max_capacity.
  std::span<char> Space(std::size_t min_free, std::size_t max_capacity);
  void Commit(std::size_t n) { end_ += n; }
  // Gives the storage back to the loop's pool when no data is held.
  void ReleaseIfEmpty() {
    if (Empty()) Release();
  }
  void Release();
  // Copies out what is held and empties the buffer.
  std::string Take();

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// Write buffers: a pooled string with capacity reserved.
// Moves up to buf.size() queued bytes of in, from off on, into buf; in is
// emptied once all of it has been taken. Returns how many moved.
std::size_t TakeQueued(std::string& in, std::size_t& off, std::span<char> buf);

void AcquireWriteBuffer(std::string& s);
void ReleaseWriteBuffer(std::string& s);

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n" for now, cached per second.
void AppendDateLine(std::string& out);

}  // namespace ferni::lib::http::detail
