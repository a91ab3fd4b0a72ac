/*
 * Lends read and write buffers from pools that belong to the current thread, so no locking is
 * needed. A connection's storage comes from the pool on first use and goes back on release, unless
 * the pool is full or the buffer has an unsuitable size. Received bytes are written into the span
 * Space returns, then committed, viewed and consumed. The Date line is cached per thread in the
 * same way.
 */
#include "lib/http/buffers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

namespace ferni::lib::http::detail {

namespace {

// Applies to each list separately: at most 64 read buffers of 8192 bytes, 512 KiB, stay idle per
// thread.
constexpr std::size_t kMaxPooled = 64;

struct Pools {
  std::vector<std::unique_ptr<char[]>> reads;
  std::vector<std::string> writes;
};

Pools& pools() {
  thread_local Pools p;
  return p;
}

}  // namespace

// Tries the cheapest way first: the free tail, then moving the data to the front, then a larger
// buffer. Any of these may move the data, so views taken earlier must not be used afterwards.
std::span<char> InBuffer::Space(std::size_t min_free, std::size_t max_capacity) {
  if (!data_) {
    auto& pool = pools().reads;
    if (!pool.empty()) {
      data_ = std::move(pool.back());
      pool.pop_back();
    } else {
      data_ = std::make_unique<char[]>(kReadBufferSize);
    }
    cap_ = kReadBufferSize;
    begin_ = end_ = 0;
  }
  if (cap_ - end_ >= min_free) return {data_.get() + end_, cap_ - end_};
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (cap_ - end_ >= min_free) return {data_.get() + end_, cap_ - end_};
  }
  if (cap_ < max_capacity) {
    // The data starts at 0 by now, so end_ is its size. A full 8192-byte buffer asked for 1 byte
    // grows to 16384, or to max_capacity if that is less.
    std::size_t grown = std::min(std::max(cap_ * 2, end_ + min_free), max_capacity);
    auto bigger = std::make_unique<char[]>(grown);
    std::memcpy(bigger.get(), data_.get(), end_);
    // Grown buffers never enter the pool, since Space assumes kReadBufferSize for whatever it
    // takes from there.
    if (cap_ == kReadBufferSize && pools().reads.size() < kMaxPooled) pools().reads.push_back(std::move(data_));
    data_ = std::move(bigger);
    cap_ = grown;
  }
  return {data_.get() + end_, cap_ - end_};
}

void InBuffer::Release() {
  if (!data_) return;
  if (cap_ == kReadBufferSize && pools().reads.size() < kMaxPooled) pools().reads.push_back(std::move(data_));
  data_.reset();
  cap_ = begin_ = end_ = 0;
}

std::string InBuffer::Take() {
  std::string out(View());
  begin_ = end_ = 0;
  return out;
}

void AcquireWriteBuffer(std::string& s) {
  if (s.capacity() >= kWriteBufferSize) return;
  auto& pool = pools().writes;
  if (!pool.empty()) {
    s.swap(pool.back());
    pool.pop_back();
    s.clear();
    return;
  }
  s.reserve(kWriteBufferSize);
}

void ReleaseWriteBuffer(std::string& s) {
  s.clear();
  auto& pool = pools().writes;
  // The upper bound, 65536 bytes, keeps one large response from pinning its memory in the pool.
  if (s.capacity() >= kWriteBufferSize && s.capacity() <= 4 * kWriteBufferSize && pool.size() < kMaxPooled) {
    pool.emplace_back();
    pool.back().swap(s);
  } else {
    // Swapping with a temporary frees the memory, which clear() alone would keep.
    std::string().swap(s);
  }
}

std::size_t TakeQueued(std::string& in, std::size_t& off, std::span<char> buf) {
  const std::size_t n = std::min(in.size() - off, buf.size());
  std::memcpy(buf.data(), in.data() + off, n);
  off += n;
  // Resetting off together with the string keeps off <= in.size(), which the subtraction above
  // relies on.
  if (off == in.size()) {
    in.clear();
    off = 0;
  }
  return n;
}

void AppendDateLine(std::string& out) {
  struct Cache {
    std::time_t second = -1;
    char line[64];
    std::size_t len = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm;
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int n = std::snprintf(cache.line, sizeof cache.line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
    cache.len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now;
  }
  out.append(cache.line, cache.len);
}

}  // namespace ferni::lib::http::detail
