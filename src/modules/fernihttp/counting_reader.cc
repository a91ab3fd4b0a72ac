/*
 * Wraps a source reader so that a copy stops at a limit and what moved is counted. Plain copies go
 * through read; file copies see a capped Remaining and Memory and report progress through Advance.
 */
#include "modules/fernihttp/counting_reader.h"

#include <algorithm>

#include "lib/base/cached_cast.h"

namespace ferni::fernihttp {

CountingReader::CountingReader(lib::http::Reader& src, int64_t limit, Observer* observer)
    : src_(src), file_(lib::CachedCast<lib::http::FileSection>(&src)), limit_(limit), observer_(observer) {}

int64_t CountingReader::FileView::Remaining() const {
  const int64_t left = p_.file_->Remaining();
  if (p_.limit_ < 0) return left;
  // With limit 100 and 30 passed, a 500-byte file shows 70.
  return std::min(left, p_.limit_ - p_.count_);
}

std::span<const char> CountingReader::FileView::Memory() const {
  const std::span<const char> held = p_.file_->Memory();
  // A negative remainder becomes zero before the unsigned cast.
  return held.first(std::min(held.size(), static_cast<std::size_t>(std::max<int64_t>(Remaining(), 0))));
}

lib::async::Task<lib::Result<std::size_t>> CountingReader::read(std::span<char> buf) {
  if (limit_ >= 0) {
    const int64_t left = limit_ - count_;
    if (left <= 0) co_return lib::ErrEOF();
    if (static_cast<int64_t>(buf.size()) > left) buf = buf.first(static_cast<std::size_t>(left));
  }
  lib::Result<std::size_t> n = co_await src_.Read(buf);
  if (n.ok()) passed(static_cast<int64_t>(*n));
  co_return n;
}

}  // namespace ferni::fernihttp
