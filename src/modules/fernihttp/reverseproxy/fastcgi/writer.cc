/*
 * Packs parameter pairs and body bytes into FastCGI records in one pooled buffer and sends it when
 * the next record would not fit. A record is built in place: openRecord leaves space for the
 * header, content is appended behind it, and closeRecord fills the header in once the length is
 * known. Write, putPairs and copyFrom share the open record through cur_, so small pieces join
 * into one. FlushStream ends a stream in the buffer but sends nothing; sending is left to sendNow
 * and Flush, which keep their progress in sent_.
 */
#include "modules/fernihttp/reverseproxy/fastcgi/writer.h"

#include <algorithm>

#include "lib/http/buffers.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

// Buffered bytes sent in one write at most: the size the loop's pool keeps,
// which one full record fits in.
constexpr std::size_t kSendThreshold = 4 * lib::http::detail::kWriteBufferSize;
// Guarantees that a full record, with up to 7 bytes of padding, fits into an empty buffer without
// passing the threshold.
static_assert(kHeaderLen + kMaxWrite + 7 <= kSendThreshold);

// Value of cur_ while no record is open; it can never be a real offset into the buffer.
constexpr std::size_t kNone = std::string::npos;

}  // namespace

streamWriter::streamWriter(lib::net::Conn& conn, uint16_t request_id) : conn_(conn), id_(request_id) {
  lib::http::detail::AcquireWriteBuffer(buf_);
}

streamWriter::~streamWriter() { lib::http::detail::ReleaseWriteBuffer(buf_); }

void streamWriter::openRecord() {
  cur_ = buf_.size();
  buf_.append(kHeaderLen, '\0');
}

void streamWriter::closeRecord() {
  if (cur_ == kNone) return;
  const std::size_t n = openContent();
  // An empty record marks the end of a FastCGI stream, so one that got no content is taken out
  // again rather than sent.
  if (n == 0) {
    buf_.resize(cur_);
  } else {
    const uint8_t pad = paddingFor(n);
    encodeHeader(buf_.data() + cur_, type_, id_, static_cast<uint16_t>(n), pad);
    buf_.append(pad, '\0');
  }
  cur_ = kNone;
}

// An empty buffer always has room, since flushing it could not make more.
bool streamWriter::room(std::size_t need) const { return buf_.empty() || buf_.size() + need <= kSendThreshold; }

lib::async::Task<lib::Error> streamWriter::reserve(std::size_t need) {
  if (room(need)) co_return lib::Error{};
  co_return co_await Flush();
}

// True means finished, either all sent or failed with err set; false means bytes are left, with
// sent_ marking where Flush goes on. A failure drops the buffered data.
bool streamWriter::sendNow(lib::Error& err) {
  closeRecord();
  if (buf_.empty()) return true;
  const std::span<const char> rest(buf_.data() + sent_, buf_.size() - sent_);
  const lib::Result<std::size_t> taken = conn_.TryWrite(std::span<const std::span<const char>>(&rest, 1));
  if (taken && *taken < rest.size()) {
    sent_ += *taken;
    return false;
  }
  err = taken ? lib::Error{} : taken.error();
  buf_.clear();
  sent_ = 0;
  return true;
}

lib::async::Task<lib::Error> streamWriter::Flush() {
  lib::Error err;
  if (sendNow(err)) co_return err;
  err = co_await conn_.Write(std::span<const char>(buf_.data() + sent_, buf_.size() - sent_));
  buf_.clear();
  sent_ = 0;
  co_return err;
}

void streamWriter::putRecord(RecordType type, std::string_view content) {
  closeRecord();
  const uint8_t pad = paddingFor(content.size());
  const std::size_t at = buf_.size();
  buf_.append(kHeaderLen, '\0');
  encodeHeader(buf_.data() + at, type, id_, static_cast<uint16_t>(content.size()), pad);
  buf_.append(content);
  buf_.append(pad, '\0');
}

// A last record that is not full stays open for the next call. Data of kMaxWrite + 10 bytes,
// starting with no open record, gives one closed record and an open one holding 10.
lib::async::Task<lib::Error> streamWriter::Write(std::string_view data) {
  while (!data.empty()) {
    if (cur_ == kNone) {
      if (lib::Error err = co_await reserve(kHeaderLen + std::min(data.size(), kMaxWrite) + 7)) co_return err;
      openRecord();
    }
    const std::size_t n = std::min(kMaxWrite - openContent(), data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (openContent() == kMaxWrite) closeRecord();
  }
  co_return lib::Error{};
}

lib::async::Task<lib::Error> streamWriter::writePairs(const envVars& env, std::size_t from) {
  while (!putPairs(env, from)) {
    if (lib::Error err = co_await Flush()) co_return err;
  }
  co_return lib::Error{};
}

// Never waits: when the buffer lacks room for a full record it stores the next index and returns
// false, and the caller has to flush and call again, as writePairs does.
bool streamWriter::putPairs(const envVars& env, std::size_t& next) {
  type_ = RecordType::kParams;
  std::size_t i = next;
  while (i < env.size()) {
    const std::size_t first = env.wireLen(i);
    // A pair that does not fit behind the current content starts a new record instead of being
    // split.
    if (cur_ != kNone && openContent() + first > kMaxWrite) closeRecord();
    if (cur_ == kNone) {
      if (!room(kHeaderLen + kMaxWrite + 7)) {
        next = i;
        return false;
      }
      openRecord();
    }
    // The pairs that fit in the open record (one too long for any record
    // goes as it is); pairs set one after the other are copied as one run.
    const std::size_t space = kMaxWrite - openContent();
    std::size_t taken = 0;
    std::string_view pending;
    for (; i < env.size(); ++i) {
      const std::string_view pair = env.wire(i);
      if (taken > 0 && taken + pair.size() > space) break;
      taken += pair.size();
      if (!pending.empty() && pending.data() + pending.size() == pair.data()) {
        pending = std::string_view(pending.data(), pending.size() + pair.size());
        continue;
      }
      buf_.append(pending);
      pending = pair;
    }
    buf_.append(pending);
  }
  FlushStream();
  next = i;
  return true;
}

// Reads straight into the open record to save a copy. The length only sizes the reads; the body's
// own end stops the loop.
lib::async::Task<lib::Error> streamWriter::copyFrom(lib::http::Reader& body, int64_t length) {
  int64_t remaining = length;
  while (true) {
    if (cur_ == kNone) {
      const std::size_t expect = remaining > 0 ? static_cast<std::size_t>(std::min<int64_t>(remaining, kMaxWrite)) : 1;
      if (lib::Error err = co_await reserve(kHeaderLen + expect + 7)) co_return err;
      openRecord();
    }
    // Room for what is still declared, or a little to see the end.
    std::size_t want = kMaxWrite - openContent();
    // For a length of 1000, the first read asks for 1000 bytes; once they have come, a read of 512
    // finds the end.
    want = std::min<std::size_t>(want, remaining > 0 ? static_cast<std::size_t>(remaining) : 512);
    const std::size_t old = buf_.size();
    buf_.resize(old + want);
    lib::Result<std::size_t> n = co_await body.Read(std::span<char>(buf_.data() + old, want));
    if (!n) {
      // Takes back the space made for the read, which would otherwise go out as zero bytes of
      // content.
      buf_.resize(old);
      if (lib::Is(n.error(), lib::ErrEOF())) co_return lib::Error{};
      co_return n.error();
    }
    buf_.resize(old + *n);
    remaining -= static_cast<int64_t>(*n);
    if (openContent() == kMaxWrite) closeRecord();
  }
}

// type_ must still be that of the stream being ended, because the empty record carries it.
void streamWriter::FlushStream() {
  closeRecord();
  const std::size_t at = buf_.size();
  buf_.append(kHeaderLen, '\0');
  encodeHeader(buf_.data() + at, type_, id_, 0, 0);
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
