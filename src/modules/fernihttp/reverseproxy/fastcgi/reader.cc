#include "modules/fernihttp/reverseproxy/fastcgi/reader.h"

#include <algorithm>
#include <cstring>

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

// Content read straight into the caller's buffer when it wants this much
// and nothing is buffered: large bodies skip a copy.
constexpr std::size_t kDirectRead = 2048;

}  // namespace

const lib::Error& ErrInvalidHeaderVersion() {
  static const lib::Error kErr("fcgi: invalid header version");
  return kErr;
}

const lib::Error& ErrMissingEndRequest() {
  static const lib::Error kErr =
      lib::Error::Wrap("fcgi: connection closed before FCGI_END_REQUEST", lib::ErrUnexpectedEOF());
  return kErr;
}

lib::async::Task<lib::Error> streamReader::more() {
  std::span<char> space = in_.Space(1, lib::http::detail::kReadBufferSize);
  lib::Result<std::size_t> n = co_await conn_.ReadSome(space);
  if (!n) {
    if (lib::Is(n.error(), lib::ErrEOF())) co_return ErrMissingEndRequest();
    co_return n.error();
  }
  in_.Commit(*n);
  co_return lib::Error{};
}

lib::async::Task<lib::Error> streamReader::fill() {
  while (padding_ > 0) {
    if (in_.Empty()) {
      if (lib::Error err = co_await more()) co_return err;
    }
    const std::size_t n = std::min<std::size_t>(padding_, in_.Size());
    in_.Consume(n);
    padding_ -= static_cast<uint32_t>(n);
  }
  while (in_.Size() < kHeaderLen) {
    if (lib::Error err = co_await more()) co_return err;
  }
  const header h = decodeHeader(in_.View().data());
  in_.Consume(kHeaderLen);
  if (h.Version != kVersion1) co_return ErrInvalidHeaderVersion();
  if (h.Type == RecordType::kEndRequest) {
    // Its body (the exit status) is of no interest; nothing is read after it.
    ended_ = true;
    in_.Release();
    co_return lib::Error{};
  }
  type_ = h.Type;
  remaining_ = h.ContentLength;
  padding_ = h.PaddingLength;
  co_return lib::Error{};
}

lib::async::Task<lib::Error> streamReader::captureStderr() {
  while (remaining_ > 0) {
    if (in_.Empty()) {
      if (lib::Error err = co_await more()) co_return err;
    }
    const std::size_t n = std::min<std::size_t>(remaining_, in_.Size());
    const std::size_t keep = std::min(n, stderr_limit_ - std::min(stderr_limit_, stderr_.size()));
    stderr_.append(in_.View().substr(0, keep));
    stderr_dropped_ += n - keep;
    in_.Consume(n);
    remaining_ -= static_cast<uint32_t>(n);
  }
  co_return lib::Error{};
}

lib::async::Task<lib::Result<std::size_t>> streamReader::Read(std::span<char> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (pushback_off_ < pushback_.size()) {
    const std::size_t n = std::min(buf.size(), pushback_.size() - pushback_off_);
    std::memcpy(buf.data(), pushback_.data() + pushback_off_, n);
    pushback_off_ += n;
    if (pushback_off_ == pushback_.size()) {
      pushback_.clear();
      pushback_off_ = 0;
    }
    co_return n;
  }
  while (true) {
    if (ended_) co_return lib::ErrEOF();
    if (remaining_ == 0) {
      if (lib::Error err = co_await fill()) co_return err;
      continue;
    }
    if (type_ == RecordType::kStderr) {
      if (lib::Error err = co_await captureStderr()) co_return err;
      continue;
    }
    const std::size_t want = std::min<std::size_t>(buf.size(), remaining_);
    std::size_t n = 0;
    if (!in_.Empty()) {
      n = std::min(want, in_.Size());
      std::memcpy(buf.data(), in_.View().data(), n);
      in_.Consume(n);
    } else if (want >= kDirectRead) {
      lib::Result<std::size_t> got = co_await conn_.ReadSome(buf.first(want));
      if (!got) co_return lib::Is(got.error(), lib::ErrEOF()) ? ErrMissingEndRequest() : got.error();
      n = *got;
    } else {
      if (lib::Error err = co_await more()) co_return err;
      continue;
    }
    remaining_ -= static_cast<uint32_t>(n);
    co_return n;
  }
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
