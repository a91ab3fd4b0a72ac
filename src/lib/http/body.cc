/*
 * Supplies in-memory bodies and a loop that drains a Reader into a string. ReadNow answers without
 * waiting or returns no value, and ReadAll awaits Read only in that second case. The end is
 * signalled by ErrEOF(), not by a count of zero.
 */
#include "lib/http/body.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"
#include "lib/net/conn.h"

namespace ferni::lib::http {

namespace {

class EmptyBody final : public Body {
 public:
  async::Task<Result<std::size_t>> Read(std::span<char>) override { co_return ErrEOF(); }
  std::optional<Result<std::size_t>> ReadNow(std::span<char>) override { return ErrEOF(); }
};

// One object can serve as every empty body because it has no state, and constinit makes it ready
// before dynamic initialisers run.
constinit EmptyBody empty_body;

}  // namespace

Body* const detail::kEmptyBody = &empty_body;

async::Task<Result<std::size_t>> Reader::SpliceTo(int pipe_wr, std::size_t max) {
  (void)pipe_wr;
  (void)max;
  co_return net::ErrSpliceUnsupported();
}

BodyPtr BodyFromString(std::string data) { return std::make_shared<StringBody>(std::move(data)); }

// ReadNow returns a value on both of its paths here, so it can be dereferenced unchecked.
async::Task<Result<std::size_t>> StringBody::Read(std::span<char> buf) { co_return *ReadNow(buf); }

std::optional<Result<std::size_t>> StringBody::ReadNow(std::span<char> buf) {
  if (pos_ >= data_.size()) return ErrEOF();
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

async::Task<Error> ReadAll(Reader& src, std::string& out, int64_t limit) {
  char buf[16384];
  for (;;) {
    Result<std::size_t> n = std::size_t{0};
    if (auto now = src.ReadNow(buf)) {
      n = std::move(*now);
    } else {
      n = co_await src.Read(buf);
    }
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) co_return Error();
      co_return n.error();
    }
    // A negative limit means none. What out already holds counts too: with limit 10 and 8 bytes
    // held, a read of 3 fails and out keeps its 8.
    if (limit >= 0 && static_cast<int64_t>(out.size() + *n) > limit)
      co_return Errorf("http: body larger than %d bytes", limit);
    out.append(buf, *n);
  }
}

}  // namespace ferni::lib::http
