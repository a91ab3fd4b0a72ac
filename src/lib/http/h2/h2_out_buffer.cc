#include "lib/http/h2/h2_out_buffer.h"

namespace ferni::lib::http::detail {

char* H2OutBuffer::Extend(std::size_t n) {
  if (cap_ - size_ < n) {
    const std::size_t cap = std::max(size_ + n, std::clamp(2 * cap_, first_, room_));
    std::unique_ptr<char[]> grown(new char[cap]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    cap_ = cap;
  }
  char* at = data_.get() + size_;
  size_ += n;
  return at;
}

void H2OutBuffer::Release() {
  data_.reset();
  size_ = cap_ = 0;
}

}  // namespace ferni::lib::http::detail
