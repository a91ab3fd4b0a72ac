/*
 * Delivers a request body from the connection's read buffer first and its socket second, framed by
 * a declared length or by chunks. Reset prepares the object for a request; reads and splices then
 * lower remaining_ or advance the chunk decoder until markDone, after which reads report the end.
 * A failure is kept in err_, so later reads repeat it. The handler's calls stop working once
 * EndHandler has run, while the connection can still finish the body with Drain, which goes
 * through readSome and so passes that check by.
 */
#include "lib/http/h1/h1_body.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/http/h1/h1_conn.h"
#include "lib/net/conn.h"

namespace ferni::lib::http::detail {

// Leaves reads_ alone: the connection first swaps in a new body if anyone else still holds this
// one.
void H1Body::Reset(const H1Framing& framing) {
  err_ = Error();
  closed_ = false;
  handler_done_ = false;
  if (framing.chunked) {
    mode_ = Mode::kChunked;
    chunked_ = std::make_unique<ChunkedDecoder>(c_->limits_);
    done_ = false;
  } else if (framing.content_length > 0) {
    mode_ = Mode::kLength;
    remaining_ = static_cast<uint64_t>(framing.content_length);
    done_ = false;
  } else {
    // Without chunking, a length of zero or less means no body, so it is done from the start.
    mode_ = Mode::kNone;
    done_ = true;
  }
}

// Only sets a flag. Unread bytes stay where they are, and Drain then refuses an unfinished body,
// so the connection is not reused.
Error H1Body::Close() {
  closed_ = true;
  return {};
}

// The decoder is gone after this; the done_ check in refused keeps later reads from touching it.
void H1Body::markDone() {
  done_ = true;
  chunked_.reset();
}

async::Task<Result<std::size_t>> H1Body::Read(std::span<char> buf) {
  if (handler_done_) co_return ErrBodyReadAfterClose();
  const InFlight in_flight(*this);
  co_return co_await readSome(buf);
}

// The order counts: a closed body hides an earlier error, and a finished one reports its end even
// for an empty buffer. No value means the read may go on.
std::optional<Result<std::size_t>> H1Body::refused(std::span<char> buf) const {
  if (closed_ || !c_->bodyReadable()) return ErrBodyReadAfterClose();
  if (err_) return err_;
  if (done_) return ErrEOF();
  if (buf.empty()) return std::size_t{0};
  return std::nullopt;
}

// n must not exceed remaining_, which is unsigned and would wrap. With 10 left, 6 leaves 4; the
// next 4 finish the body, and the end is reported by the read after that.
std::size_t H1Body::counted(std::size_t n) {
  remaining_ -= n;
  if (remaining_ == 0) markDone();
  return n;
}

std::size_t H1Body::takeBuffered(std::span<char> buf) {
  // With 100 bytes buffered, 60 left and room for 4096, this takes 60; the other 40 start the next
  // request and stay.
  const std::size_t n = std::min<uint64_t>({c_->in().Size(), remaining_, buf.size()});
  std::memcpy(buf.data(), c_->in().View().data(), n);
  c_->in().Consume(n);
  return counted(n);
}

std::optional<Result<std::size_t>> H1Body::ReadNow(std::span<char> buf) {
  if (handler_done_) return ErrBodyReadAfterClose();
  if (auto answer = refused(buf)) return answer;
  // Chunked bodies and a "100 Continue" still to be sent may need to wait, so they are left to
  // Read.
  if (mode_ != Mode::kLength || (c_->x_->expect_continue_ && !c_->writer().ContinueSent() && !c_->writer().Committed()))
    return std::nullopt;
  if (!c_->in().Empty()) return takeBuffered(buf);
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), remaining_));
  Result<std::size_t> n = c_->readConnNow(buf.first(want), c_->x_->req_read_deadline_);
  // Zero means "not now", not the end. It also comes back past a deadline, and the awaited read
  // then reports the timeout.
  if (n.ok() && *n == 0) return std::nullopt;
  return fromSocket(std::move(n));
}

Result<std::size_t> H1Body::fromSocket(Result<std::size_t> n) {
  if (n.ok()) return counted(*n);
  // An end of input before the declared length is a cut-off body and must not look like a complete
  // one.
  err_ = Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error();
  return err_;
}

async::Task<Result<std::size_t>> H1Body::readSome(std::span<char> buf) {
  if (auto answer = refused(buf)) co_return std::move(*answer);
  // Goes out before any wait for the body, or client and server would wait for each other. A
  // response already committed makes it pointless.
  if (c_->x_->expect_continue_ && !c_->writer().ContinueSent() && !c_->writer().Committed()) {
    if (Error err = co_await c_->writer().SendContinue()) {
      err_ = err;
      co_return err;
    }
  }
  if (mode_ == Mode::kChunked) co_return co_await readChunked(buf);

  if (!c_->in().Empty()) co_return takeBuffered(buf);
  // Clipped to the body's rest, so bytes of a following request never land in the caller's buffer.
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), remaining_));
  Result<std::size_t> n = co_await c_->readConn(buf.first(want), c_->x_->req_read_deadline_);
  co_return fromSocket(std::move(n));
}

bool H1Body::CanSplice() const {
  if (handler_done_ || closed_ || err_ || done_ || mode_ != Mode::kLength || !c_->bodyReadable()) return false;
  // 100 Continue goes out with the first Read; buffered bytes are Read's.
  if (c_->x_->expect_continue_ && !c_->writer().ContinueSent() && !c_->writer().Committed()) return false;
  return c_->in().Empty() && c_->canSplice();
}

std::optional<Result<std::size_t>> H1Body::SpliceNow(int pipe_wr, std::size_t max) {
  if (handler_done_) return ErrBodyReadAfterClose();
  // Not stored in err_: the body is intact and the caller can go on with Read.
  if (!CanSplice()) return Result<std::size_t>(net::ErrSpliceUnsupported());
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(max, remaining_));
  // Answered here, because a zero from the splice below would be taken for "nothing ready".
  if (want == 0) return std::size_t{0};
  Result<std::size_t> n = c_->spliceConnNow(pipe_wr, want, c_->x_->req_read_deadline_);
  if (n.ok() && *n == 0) return std::nullopt;
  return fromSocket(std::move(n));
}

async::Task<Result<std::size_t>> H1Body::SpliceTo(int pipe_wr, std::size_t max) {
  if (handler_done_) co_return ErrBodyReadAfterClose();
  if (!CanSplice()) co_return net::ErrSpliceUnsupported();
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(max, remaining_));
  if (want == 0) co_return std::size_t{0};
  const InFlight in_flight(*this);
  Result<std::size_t> n = co_await c_->spliceConn(pipe_wr, want, c_->x_->req_read_deadline_);
  co_return fromSocket(std::move(n));
}

// Each round hands out chunk data if it can, otherwise decodes framing, and fetches more input
// when neither is possible.
async::Task<Result<std::size_t>> H1Body::readChunked(std::span<char> buf) {
  for (;;) {
    const uint64_t data = chunked_->DataRemaining();
    if (data > 0 && !c_->in().Empty()) {
      const std::size_t n = std::min<uint64_t>({c_->in().Size(), data, buf.size()});
      std::memcpy(buf.data(), c_->in().View().data(), n);
      c_->in().Consume(n);
      chunked_->ConsumeData(n);
      co_return n;
    }
    // The read buffer is empty here, so no earlier bytes are overtaken. The read stops at the
    // chunk's data, leaving the framing behind it to the decoder.
    if (data > 0 && buf.size() >= kReadBufferSize) {
      // Large chunks go straight into the caller's buffer.
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), data));
      Result<std::size_t> n = co_await c_->readConn(buf.first(want), c_->x_->req_read_deadline_);
      if (!n.ok()) {
        err_ = Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error();
        co_return err_;
      }
      chunked_->ConsumeData(*n);
      co_return *n;
    }
    if (!c_->in().Empty() && data == 0) {
      std::size_t consumed = 0;
      const auto state = chunked_->Decode(c_->in().View(), consumed, c_->req().trailer);
      c_->in().Consume(consumed);
      if (state == ChunkedDecoder::State::kDone) {
        markDone();
        co_return ErrEOF();
      }
      if (state == ChunkedDecoder::State::kError) {
        err_ = Errorf("http: malformed chunked encoding: %s", std::string(chunked_->ErrorText()));
        co_return err_;
      }
      // A chunk's data comes next: go round to copy it. Otherwise the framing is incomplete and
      // more input is needed.
      if (state == ChunkedDecoder::State::kData) continue;
    }
    if (Result<std::size_t> n = co_await c_->fill(c_->x_->req_read_deadline_, kReadBufferSize * 4); !n.ok()) {
      // The last chunk has not been seen yet, so an end of input here is premature.
      err_ = Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error();
      co_return err_;
    }
  }
}

bool H1Body::CanDropRest(bool handler_done, std::size_t limit) {
  if (done_) return true;
  // A read left in flight owns the read buffer until it ends.
  if (err_ || closed_ || reads_ > 0) return false;
  if (mode_ == Mode::kLength) return remaining_ <= limit;
  // handler_done is tested first because the call really consumes bytes, which a running handler
  // could still want. The length case above only promises; Drain does the dropping.
  return handler_done && dropBufferedChunks();
}

bool H1Body::dropBufferedChunks() {
  InBuffer& in = c_->in();
  for (;;) {
    if (const uint64_t data = chunked_->DataRemaining()) {
      const std::size_t n = std::min<uint64_t>(in.Size(), data);
      in.Consume(n);
      chunked_->ConsumeData(n);
      // The buffer ended inside a chunk. Decoder and buffer advanced together, so Drain can carry
      // on from here.
      if (n < data) return false;
    }
    if (in.Empty()) return false;
    std::size_t consumed = 0;
    const auto state = chunked_->Decode(in.View(), consumed, c_->req().trailer);
    in.Consume(consumed);
    if (state == ChunkedDecoder::State::kDone) {
      markDone();
      return true;
    }
    if (state != ChunkedDecoder::State::kData) return false;
  }
}

async::Task<bool> H1Body::Drain(std::size_t limit) {
  if (done_) co_return true;
  if (err_ || closed_) co_return false;
  // A declared length over the limit is turned down before anything is read; the running total
  // below is for chunked bodies.
  if (mode_ == Mode::kLength && remaining_ > limit) co_return false;
  char scratch[4096];
  std::size_t total = 0;
  while (!done_) {
    Result<std::size_t> n = co_await readSome(scratch);
    if (!n.ok()) break;
    total += *n;
    if (total > limit) break;
  }
  // Leaving the loop by the limit or an error leaves done_ unset, which gives false.
  co_return done_ && !err_;
}

}  // namespace ferni::lib::http::detail
