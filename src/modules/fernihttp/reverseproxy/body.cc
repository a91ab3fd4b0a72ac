/*
 * Moves request and response bytes between client and upstream while tracking who may still touch
 * the source. clientBodyGuard counts reads so that release() can wait for them,
 * bodyNopCloserIfNotRead remembers whether a retry can still send the body, and bufferedBody reads
 * a prefix into memory and hands back a bodyReadCloser that replays it before the rest. The error
 * helpers at the end mark failures that happened while writing, so they can be told from read
 * failures.
 */
#include "modules/fernihttp/reverseproxy/body.h"

#include <array>
#include <cstring>

#include "lib/async/ctx.h"
#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/http/h3/h3_errors.h"
#include "lib/net/conn.h"
#include "modules/fernihttp/reverseproxy/reverseproxy.h"

namespace ferni::fernihttp::reverseproxy {

lib::async::Task<lib::Result<std::size_t>> clientBodyGuard::read(std::span<char> buf, int pipe_wr, std::size_t max) {
  // Also when the read is cancelled (it throws then).
  struct done {
    // The destructor runs on return, on an exception and when the coroutine frame is destroyed, so
    // the count cannot leak and leave release() waiting.
    clientBodyGuard& g;
    ~done() { g.readDone(); }
  } onExit{*this};
  // Counting in must come before the look at released_. In the other order, release() could see no
  // reader and return while this read goes on to use the body.
  reading_.fetch_add(1);
  if (released_.load()) co_return lib::http::ErrBodyReadAfterClose();
  if (pipe_wr >= 0) co_return co_await body_->SpliceTo(pipe_wr, max);
  co_return co_await body_->Read(buf);
}

std::optional<lib::Result<std::size_t>> clientBodyGuard::readNow(std::span<char> buf, int pipe_wr, std::size_t max) {
  reading_.fetch_add(1);
  // The result starts as the error and is replaced only if the body has not been released.
  std::optional<lib::Result<std::size_t>> n = lib::http::ErrBodyReadAfterClose();
  if (!released_.load()) n = pipe_wr >= 0 ? body_->SpliceNow(pipe_wr, max) : body_->ReadNow(buf);
  readDone();
  return n;
}

bool clientBodyGuard::CanSplice() const {
  reading_.fetch_add(1);
  const bool can = !released_.load() && body_->CanSplice();
  readDone();
  return can;
}

void clientBodyGuard::readDone() const {
  // Only the last reader out, with a release pending, goes on to the lock; ordinary reads never
  // take it.
  if (reading_.fetch_sub(1) != 1 || !released_.load()) return;
  std::shared_ptr<lib::async::Event> idle;
  {
    std::lock_guard lock(mu_);
    // Moving the event out under the lock means it is set once, even if a late, refused read also
    // brings the count back to zero.
    idle = std::move(idle_);
  }
  if (idle) idle->Set();
}

lib::Error clientBodyGuard::Close() {
  // After the release the body's storage may be in use again, so it is not touched.
  if (released_.load()) return {};
  return body_->Close();
}

lib::async::Task<void> clientBodyGuard::release() {
  released_.store(true);
  std::shared_ptr<lib::async::Event> idle;
  {
    std::lock_guard lock(mu_);
    // Count check and event hand-over share the lock. A reader that drops to zero just after the
    // check has to wait for the lock and then finds the event.
    if (reading_.load() > 0) idle = idle_ = std::make_shared<lib::async::Event>();
  }
  if (idle) co_await idle->Wait();
}

lib::async::Task<lib::Result<std::size_t>> bodyReadCloser::Read(std::span<char> out) {
  // In both cases ReadNow has an answer at once, so the dereference is valid.
  if (pos_ < buf_->size() || !rest_) co_return *ReadNow(out);
  co_return co_await rest_->Read(out);
}

std::optional<lib::Result<std::size_t>> bodyReadCloser::ReadNow(std::span<char> out) {
  if (pos_ < buf_->size()) {
    // A read never spans buffer and rest: with 10 bytes held and room for 4, the reads give 4, 4
    // and 2, and the next one goes to rest_.
    const size_t n = std::min(out.size(), buf_->size() - pos_);
    std::memcpy(out.data(), buf_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (!rest_) return lib::ErrEOF();
  return rest_->ReadNow(out);
}

lib::async::Task<lib::Result<std::size_t>> bodyReadCloser::SpliceTo(int pipe_wr, std::size_t max) {
  // Splicing bypasses the buffer, so it is refused until the held bytes are used up; otherwise
  // they would be skipped.
  if (!CanSplice()) co_return lib::net::ErrSpliceUnsupported();
  co_return co_await rest_->SpliceTo(pipe_wr, max);
}

std::optional<lib::Result<std::size_t>> bodyReadCloser::SpliceNow(int pipe_wr, std::size_t max) {
  if (!CanSplice()) return lib::Result<std::size_t>(lib::net::ErrSpliceUnsupported());
  return rest_->SpliceNow(pipe_wr, max);
}

lib::async::Task<lib::Result<std::size_t>> bodyNopCloserIfNotRead::SpliceTo(int pipe_wr, std::size_t max) {
  // An empty body is closed for real by Close(), so a later attempt gets the end from here without
  // reading it again.
  if (read_ == -1) co_return lib::ErrEOF();
  lib::Result<std::size_t> n = co_await body_->SpliceTo(pipe_wr, max);
  counted(n);
  co_return n;
}

std::optional<lib::Result<std::size_t>> bodyNopCloserIfNotRead::SpliceNow(int pipe_wr, std::size_t max) {
  if (read_ == -1) return lib::ErrEOF();
  std::optional<lib::Result<std::size_t>> n = body_->SpliceNow(pipe_wr, max);
  if (n) counted(*n);
  return n;
}

lib::async::Task<lib::Result<std::size_t>> bodyNopCloserIfNotRead::Read(std::span<char> buf) {
  if (read_ == -1) co_return lib::ErrEOF();
  lib::Result<std::size_t> n = co_await body_->Read(buf);
  counted(n);
  co_return n;
}

std::optional<lib::Result<std::size_t>> bodyNopCloserIfNotRead::ReadNow(std::span<char> buf) {
  if (read_ == -1) return lib::ErrEOF();
  std::optional<lib::Result<std::size_t>> n = body_->ReadNow(buf);
  if (n) counted(*n);
  return n;
}

void bodyNopCloserIfNotRead::counted(const lib::Result<std::size_t>& n) {
  if (n) {
    read_ += static_cast<int64_t>(*n);
    return;
  }
  if (!lib::Is(n.error(), lib::ErrEOF())) return;
  // Only an end before the first byte marks the body empty; after 5 bytes read_ stays 5 and
  // consumed() stays true.
  if (read_ == 0) read_ = -1;
  if (original_ != nullptr && trailer_ != nullptr) {
    *trailer_ = lib::http::Header();
    for (const lib::http::Header::Field& f : original_->trailer.Fields()) trailer_->Add(f.name, f.value);
    // Clearing the pointer makes the copy happen once, even if the end is read again.
    original_ = nullptr;
  }
}

// A limit of 0 passes the body through unread, a negative one reads to the end, and a positive one
// caps what is held in memory.
lib::async::Task<Buffered> bufferedBody(lib::http::BodyPtr body, int64_t limit) {
  Buffered out;
  if (limit == 0) {
    out.body = std::move(body);
    co_return out;
  }
  auto buf = std::make_shared<std::string>();
  std::array<char, 32 * 1024> chunk;
  bool ended = false;
  while (limit < 0 || static_cast<int64_t>(buf->size()) < limit) {
    size_t want = chunk.size();
    // With a limit of 40000 the first read asks for at most 32768 bytes; if it is filled, the next
    // asks for at most 7232.
    if (limit > 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - buf->size());
    lib::Result<std::size_t> n = co_await body->Read(std::span<char>(chunk.data(), want));
    if (!n) {
      // A read failure surfaces again when the rest is read.
      ended = lib::Is(n.error(), lib::ErrEOF());
      break;
    }
    buf->append(chunk.data(), *n);
  }
  out.n = static_cast<int64_t>(buf->size());
  out.buf = buf;
  // Exactly limit bytes: the body may go on.
  if (!ended) {
    out.body = std::make_shared<bodyReadCloser>(buf, std::move(body));
    co_return out;
  }
  // The end was reached, so the source is closed here and the replacement body has no rest.
  body->Close();
  out.whole = true;
  out.body = std::make_shared<bodyReadCloser>(buf, nullptr);
  co_return out;
}

const lib::Error& ErrWriting() {
  static const lib::Error e = lib::Error::Lasting("writing");
  return e;
}

lib::Error writingFailed(const lib::Error& cause) {
  // Joining keeps both the cause and the ErrWriting mark findable with lib::Is.
  return lib::Error::Join({lib::Errorf("writing: %w", cause), ErrWriting()});
}

bool isClientCanceledH3(const lib::Error& err) {
  // Both conditions are needed: a cancellation without the mark did not come from writing to the
  // client.
  return lib::Is(err, ErrWriting()) && lib::http::IsH3RequestCancelledByPeer(err);
}

}  // namespace ferni::fernihttp::reverseproxy
