/*
 * Turns the records arriving on a connection into one continuous run of response bytes. ReadNow
 * works purely on buffered bytes and returns nullopt when it needs more; Read loops around it,
 * fetching from the connection between tries. Both share the position within the current record,
 * held in type_, remaining_ and padding_, so parsing can stop at any byte and resume later.
 */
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
  static const lib::Error kErr = lib::Error::Lasting("fcgi: invalid header version");
  return kErr;
}

const lib::Error& ErrMissingEndRequest() {
  static const lib::Error kErr =
      lib::Error::Wrap("fcgi: connection closed before FCGI_END_REQUEST", lib::ErrUnexpectedEOF());
  return kErr;
}

// Runs only while the end record is still outstanding, so a plain end of stream here means a
// truncated response and is reported as such.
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

std::optional<lib::Error> streamReader::headerFromBuffer() {
  // Padding may arrive in pieces: with 5 bytes due and 3 buffered, 3 are skipped, padding_ becomes
  // 2 and the next call continues from there.
  const std::size_t skip = std::min<std::size_t>(padding_, in_.Size());
  in_.Consume(skip);
  padding_ -= static_cast<uint32_t>(skip);
  if (padding_ > 0 || in_.Size() < kHeaderLen) return std::nullopt;
  const header h = decodeHeader(in_.View().data());
  in_.Consume(kHeaderLen);
  if (h.Version != kVersion1) return ErrInvalidHeaderVersion();
  if (h.Type == RecordType::kEndRequest) {
    // Its body (the exit status) is of no interest; nothing is read after it.
    ended_ = true;
    in_.Release();
    return lib::Error{};
  }
  type_ = h.Type;
  // A record without content leaves remaining_ at 0, so ReadNow goes straight on to the next
  // header.
  remaining_ = h.ContentLength;
  padding_ = h.PaddingLength;
  return lib::Error{};
}

bool streamReader::stderrFromBuffer() {
  const std::size_t n = std::min<std::size_t>(remaining_, in_.Size());
  // The inner min keeps the subtraction from wrapping below zero. With a limit of 65536 and 65530
  // bytes stored, 10 new bytes split into 6 kept and 4 counted as dropped; all 10 are consumed
  // either way, to stay in step with the records.
  const std::size_t keep = std::min(n, stderr_limit_ - std::min(stderr_limit_, stderr_.size()));
  stderr_.append(in_.View().substr(0, keep));
  stderr_dropped_ += n - keep;
  in_.Consume(n);
  remaining_ -= static_cast<uint32_t>(n);
  return remaining_ == 0;
}

std::optional<lib::Result<std::size_t>> streamReader::ReadNow(std::span<char> buf) {
  // An empty buffer gets 0 at once, without touching the parsing state.
  if (buf.empty()) return std::size_t{0};
  if (pushback_off_ < pushback_.size()) {
    const std::size_t n = std::min(buf.size(), pushback_.size() - pushback_off_);
    std::memcpy(buf.data(), pushback_.data() + pushback_off_, n);
    pushback_off_ += n;
    if (pushback_off_ == pushback_.size()) {
      pushback_.clear();
      pushback_off_ = 0;
    }
    return n;
  }
  while (true) {
    if (ended_) return lib::ErrEOF();
    if (remaining_ == 0) {
      std::optional<lib::Error> got = headerFromBuffer();
      if (!got) return std::nullopt;
      // An empty Error means a header was taken or the end reached; the loop then looks at the
      // state again.
      if (*got) return *got;
      continue;
    }
    if (type_ == RecordType::kStderr) {
      if (!stderrFromBuffer()) return std::nullopt;
      continue;
    }
    if (in_.Empty()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>({buf.size(), remaining_, in_.Size()});
    std::memcpy(buf.data(), in_.View().data(), n);
    in_.Consume(n);
    remaining_ -= static_cast<uint32_t>(n);
    return n;
  }
}

lib::async::Task<lib::Result<std::size_t>> streamReader::Read(std::span<char> buf) {
  while (true) {
    if (std::optional<lib::Result<std::size_t>> now = ReadNow(buf)) co_return std::move(*now);
    // Content wanted with nothing buffered: a large want reads straight
    // into the caller's buffer.
    const std::size_t want = std::min<std::size_t>(buf.size(), remaining_);
    // ReadNow gave up with content still due, so in_ is empty and reading past it cannot reorder
    // bytes. Capping the read at remaining_ keeps padding and the next header out of the caller's
    // buffer: with an 8192-byte buffer, 3000 bytes due are read directly, but 1000 go through in_.
    if (remaining_ > 0 && type_ != RecordType::kStderr && want >= kDirectRead) {
      lib::Result<std::size_t> got = co_await conn_.ReadSome(buf.first(want));
      if (!got) co_return lib::Is(got.error(), lib::ErrEOF()) ? ErrMissingEndRequest() : got.error();
      remaining_ -= static_cast<uint32_t>(*got);
      co_return *got;
    }
    if (lib::Error err = co_await more()) co_return err;
  }
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
