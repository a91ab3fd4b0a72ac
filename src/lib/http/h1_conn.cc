/*
 * Serves one HTTP/1.x connection: a coroutine waits for a request head, parses it, calls the
 * handler, finishes the response and starts over on the same socket. Body reads take bytes from
 * the shared input buffer before the socket, and the writer gathers output until the framing must
 * be fixed. A quiet connection is parked: the coroutine ends, its per-request state returns to a
 * pool, and a readiness callback starts a new coroutine. Hard deadlines are published in fields
 * that CheckDeadlines inspects and end the connection, while soft ones use a timer that cancels a
 * single operation.
 */
#include "lib/http/h1_conn.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/base/format.h"
#include "lib/http/errors.h"
#include "lib/http/sniff.h"
#include "lib/http/status.h"

namespace ferni::lib::http::detail {

namespace {

// Unread request bodies up to this size are read and dropped so that the
// connection can serve another request; longer ones end it.
constexpr std::size_t kMaxDrain = 256 * 1024;
// Connections that have served fewer requests park as soon as they are idle;
// busier ones keep their read buffer and wait with a plain read (no system
// call to arm it) until the sweep parks them.
constexpr int kHotAfter = 3;
// How long a closing connection waits for the peer's remaining bytes.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Enough for the unread rest of most uploads: the peer's pending bytes must
// be taken, or the close resets a client still sending before it reads.
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr std::string_view kCRLF = "\r\n";

// The span borrows the string's bytes, so the string must outlive the write it is passed to.
std::span<const char> asSpan(std::string_view s) { return {s.data(), s.size()}; }

// The longest int64_t, with its sign, takes 20 characters, so to_chars cannot run out of the 24
// bytes and its error code can be ignored.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// A 64-bit value has at most 16 hex digits, so 20 bytes suffice. There is no "0x" prefix, as chunk
// sizes are written bare: 26 becomes "1a".
void appendHex(std::string& out, uint64_t v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  out.append(buf, end);
}

// Common codes are appended as whole literals. Others are assembled, and a code without a known
// text still gets a reason phrase made from the number, such as "status code 799".
void appendStatusLine(std::string& out, int code) {
  switch (code) {
    case 200: out += "HTTP/1.1 200 OK\r\n"; return;
    case 204: out += "HTTP/1.1 204 No Content\r\n"; return;
    case 304: out += "HTTP/1.1 304 Not Modified\r\n"; return;
    case 404: out += "HTTP/1.1 404 Not Found\r\n"; return;
    default: break;
  }
  out += "HTTP/1.1 ";
  appendInt(out, code);
  out += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code ";
    appendInt(out, code);
  } else {
    out += text;
  }
  out += kCRLF;
}

// Accepts plain digits only: no sign, no blanks, no empty string. The limit of 18 digits keeps v
// below 10^18, so the multiplication cannot overflow an int64_t. On failure out is left untouched.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Runs a task with its own cancellation slot, so that cancelling it leaves
// the calling coroutine alone.
template <class T>
async::Task<void> storeInto(async::Task<T> task, std::optional<T>* out) {
  // The result travels through out rather than as a return value, so a task that was cancelled
  // midway shows as an empty optional to the caller.
  out->emplace(co_await std::move(task));
}

}  // namespace

// ---------------------------------------------------------------------------
// H1Body

void H1Body::Reset(const H1Framing& framing) {
  // Clears what the previous request left, since the same body object serves request after
  // request. A missing or zero length counts as done from the start, so reads give EOF at once and
  // nothing needs draining.
  err_ = Error();
  closed_ = false;
  if (framing.chunked) {
    mode_ = Mode::kChunked;
    chunked_ = std::make_unique<ChunkedDecoder>(c_->limits_);
    done_ = false;
  } else if (framing.content_length > 0) {
    mode_ = Mode::kLength;
    remaining_ = static_cast<uint64_t>(framing.content_length);
    done_ = false;
  } else {
    mode_ = Mode::kNone;
    done_ = true;
  }
}

// Only marks the body. If bytes are still unread, CanDropRest and Drain refuse from then on, so an
// early Close costs the connection its reuse.
Error H1Body::Close() {
  closed_ = true;
  return {};
}

// The background read that notices a vanished client needs both a finished body and a request
// context. Whichever comes last starts it: this method, or MakeRequestCtx when the body is already
// done.
void H1Body::markDone() {
  done_ = true;
  chunked_.reset();
  if (c_->x_->req_ctx_made_) c_->startBackgroundRead();
}

async::Task<Result<std::size_t>> H1Body::Read(std::span<char> buf) {
  // A handler that kept the body past its return gets an error here, because by then the
  // connection's input belongs to the server again.
  if (closed_ || !c_->in_handler_) co_return ErrBodyReadAfterClose();
  if (err_) co_return err_;
  if (done_) co_return ErrEOF();
  if (buf.empty()) co_return std::size_t{0};
  // A client that sent "Expect: 100-continue" holds its body back, so the first read asks for it.
  // Once the final head is committed an interim response could no longer come before it, and none
  // is sent.
  if (c_->x_->expect_continue_ && !c_->writer().ContinueSent() && !c_->writer().Committed()) {
    if (Error err = co_await c_->writer().SendContinue()) {
      err_ = err;
      co_return err;
    }
  }
  if (mode_ == Mode::kChunked) co_return co_await readChunked(buf);

  if (!c_->in().Empty()) {
    // The smallest of three limits wins. With 500 bytes buffered, 300 left in the body and room
    // for 4096, 300 are taken; the other 200 belong to the next request and stay in the buffer.
    const std::size_t n = std::min<uint64_t>({c_->in().Size(), remaining_, buf.size()});
    std::memcpy(buf.data(), c_->in().View().data(), n);
    c_->in().Consume(n);
    remaining_ -= n;
    if (remaining_ == 0) markDone();
    co_return n;
  }
  // Asking the socket for no more than the body's rest keeps a pipelined request out of the
  // handler's buffer.
  const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), remaining_));
  Result<std::size_t> n = co_await c_->readConn(buf.first(want), c_->x_->req_read_deadline_);
  if (!n.ok()) {
    // The peer closed before the declared length was reached. A plain EOF would look like a
    // complete body, so it is turned into an unexpected one, and err_ makes later reads repeat it.
    err_ = Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error();
    co_return err_;
  }
  remaining_ -= *n;
  if (remaining_ == 0) markDone();
  co_return *n;
}

// Alternates between two states: inside a chunk (data > 0) bytes are copied out, between chunks
// (data == 0) the decoder consumes size lines, trailers and line ends. Buffered bytes come before
// the socket's, so the direct read further down is reached only with an empty buffer.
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
    // Smaller caller buffers go through fill instead, so that one read of the socket can serve
    // several calls.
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
    // The decoder may use up part of the input without completing a step. What it consumed is
    // dropped in any case, and the loop then reads more. Trailer fields land directly in the
    // request.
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
      // The decoder now stands at the start of chunk data, which may already be buffered, so the
      // loop looks there before it reads from the socket.
      if (state == ChunkedDecoder::State::kData) continue;
    }
    if (Error err = co_await c_->fill(c_->x_->req_read_deadline_, kReadBufferSize * 4)) {
      err_ = Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
      co_return err_;
    }
  }
}

// Tells whether the unread rest is cheap enough to skip for the sake of another request. A body of
// known length is judged by its remainder alone. A chunked one has no known end, so it qualifies
// only after the handler is done and when its end is already buffered; that check consumes the
// bytes it passes.
bool H1Body::CanDropRest(bool handler_done, std::size_t limit) {
  if (done_) return true;
  if (err_ || closed_) return false;
  if (mode_ == Mode::kLength) return remaining_ <= limit;
  return handler_done && dropBufferedChunks();
}

// Skips chunks without waiting for the socket. With "5\r\nhello\r\n0\r\n\r\n" buffered it drops
// the five data bytes, decodes the last chunk and returns true; with the input cut after "hel" it
// drops 3 of 5 bytes and returns false. The decoder's count moves along, so a later Drain can go
// on from there.
bool H1Body::dropBufferedChunks() {
  InBuffer& in = c_->in();
  for (;;) {
    if (const uint64_t data = chunked_->DataRemaining()) {
      const std::size_t n = std::min<uint64_t>(in.Size(), data);
      in.Consume(n);
      chunked_->ConsumeData(n);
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

// Reads the rest of the body and throws it away, giving up beyond limit. A declared length over
// the limit fails before any read; a chunked body is counted as it comes. False means that the
// next request's start cannot be found, so the caller must close.
async::Task<bool> H1Body::Drain(std::size_t limit) {
  if (done_) co_return true;
  if (err_ || closed_) co_return false;
  if (mode_ == Mode::kLength && remaining_ > limit) co_return false;
  char scratch[4096];
  std::size_t total = 0;
  const bool was = c_->in_handler_;
  // Read refuses to work outside the handler, so the flag is raised for the loop and put back
  // afterwards.
  c_->in_handler_ = true;  // reads are the server's own here
  while (!done_) {
    Result<std::size_t> n = co_await Read(scratch);
    if (!n.ok()) break;
    total += *n;
    if (total > limit) break;
  }
  c_->in_handler_ = was;
  // A chunked body ends with an EOF error from Read, which leaves the loop but has set done_, so
  // it counts as success.
  co_return done_ && !err_;
}

// ---------------------------------------------------------------------------
// H1Writer

void H1Writer::Reset(bool head_request) {
  header_.Clear();
  head_.clear();
  status_ = 0;
  wrote_header_ = committed_ = head_sent_ = chunked_ = false;
  close_after_ = hijacked_ = aborted_ = continue_sent_ = announced_trailers_ = full_duplex_ = false;
  head_request_ = head_request;
  declared_len_ = -1;
  written_ = 0;
  failed_ = Error();
}

// A 101 counts as bodiless here because the bytes after its head belong to the new protocol.
bool H1Writer::bodyAllowed() const { return StatusAllowsBody(status_) && status_ != 101; }

async::Task<Error> H1Writer::SendContinue() {
  // Set before the write so that neither a later body read nor a WriteHeader(100) sends a second
  // one.
  continue_sent_ = true;
  co_return co_await c_->writeConn(asSpan("HTTP/1.1 100 Continue\r\n\r\n"));
}

async::Task<Error> H1Writer::WriteHeader(int code) {
  if (code < 100 || code > 999) co_return InvalidStatusError(code);
  if (hijacked_) co_return ErrHijacked();
  // The first final status wins; later calls are ignored without an error.
  if (wrote_header_) co_return Error();
  // An interim response goes out at once with the fields set so far and leaves the final status
  // open. 101 is excluded because it is the last HTTP response on the connection and so takes the
  // path of a final status.
  if (code < 200 && code != 101) {
    if (c_->req().proto_minor == 0) co_return Error();  // HTTP/1.0 knows no interim responses
    if (code == 100) {
      if (continue_sent_) co_return Error();
      continue_sent_ = true;
    }
    std::string interim;
    appendStatusLine(interim, code);
    appendFields(interim, false);
    interim += kCRLF;
    co_return co_await c_->writeConn(asSpan(interim));
  }
  // Nothing is sent yet, so the handler can still change header fields until commit serializes
  // them.
  status_ = code;
  wrote_header_ = true;
  co_return Error();
}

// An unset or malformed Content-Length leaves -1, meaning unknown, so the framing is then chosen
// without it.
void H1Writer::learnDeclaredLength() {
  std::string_view cl = header_.Get("Content-Length");
  int64_t v = -1;
  declared_len_ = !cl.empty() && parseDecimal(cl, v) ? v : -1;
}

// Collects body bytes while they fit the write buffer. Leaving the head uncommitted that long lets
// Finish see the whole body: two writes of 100 bytes that both fit go out with "Content-Length:
// 200" instead of chunks. The first write that does not fit commits the head and sends everything
// gathered.
async::Task<Error> H1Writer::Write(std::span<const char> data) {
  if (hijacked_) co_return ErrHijacked();
  if (failed_) co_return failed_;
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  if (!bodyAllowed()) co_return ErrBodyNotAllowed();
  if (!committed_ && written_ == 0) learnDeclaredLength();
  // Checked before anything is counted or stored, so an oversized piece is refused whole. With 10
  // declared and 8 written, 3 more bytes would make 11: the call fails and written_ stays 8.
  if (declared_len_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_len_) co_return ErrContentLength();
  written_ += static_cast<int64_t>(data.size());
  // The bytes of a HEAD answer are counted but not kept; commit can still derive a Content-Length
  // from the count.
  if (head_request_) co_return Error();
  if (c_->out().size() + data.size() <= kWriteBufferSize) {
    if (c_->out().capacity() < kWriteBufferSize) AcquireWriteBuffer(c_->out());
    c_->out().append(data.data(), data.size());
    co_return Error();
  }
  // The piece is passed along only as material for content sniffing; send is what writes it.
  if (!committed_) commit(false, std::string_view(data.data(), data.size()));
  co_return co_await send(data);
}

// Serializes the handler's fields. In a final head the framing fields are left out, since commit
// writes its own and two sets could contradict each other, and the prefixed trailer fields wait
// for Finish.
void H1Writer::appendFields(std::string& out, bool final_status) {
  for (const lib::http::Header::Field& f : header_.Fields()) {
    if (f.placeholder) continue;
    if (final_status) {
      if (f.name == "Content-Length" || f.name == "Transfer-Encoding") continue;  // ours
      if (f.name.size() > kTrailerPrefix.size() && f.name.compare(0, kTrailerPrefix.size(), kTrailerPrefix) == 0)
        continue;
    }
    // A field that could split the head is not sent.
    if (!ValidHeaderFieldName(f.name) || !ValidHeaderFieldValue(f.value)) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += kCRLF;
  }
}

// Decides once how the peer will find the end of the body, then builds the head in head_. final
// means that the handler is done, so written_ is the body's full size. more holds bytes about to
// be sent that are not in the buffer. Sending is left to the caller.
void H1Writer::commit(bool final, std::string_view more) {
  committed_ = true;
  // A length that written bytes have already been checked against is not read again, so a header
  // changed afterwards cannot shift the limit.
  if (written_ == 0 || declared_len_ < 0) learnDeclaredLength();
  const bool body = bodyAllowed();
  const bool has_te = header_.Has("Transfer-Encoding");
  const bool te_chunked = header_.HasToken("Transfer-Encoding", "chunked");
  announced_trailers_ = header_.Has("Trailer");
  // Trailers can travel only in a chunked body, so fields carrying the trailer prefix rule out the
  // computed Content-Length just as a "Trailer" field does.
  for (const auto& f : header_.Fields())
    if (f.name.size() > kTrailerPrefix.size() && f.name.compare(0, kTrailerPrefix.size(), kTrailerPrefix) == 0)
      announced_trailers_ = true;

  bool send_length = false;
  int64_t length = 0;
  // The order of the cases matters: no body at all, the handler's declared length, the length now
  // known, then chunks for HTTP/1.1 and closing for 1.0. A HEAD answer to which 120 bytes were
  // written ends in the third case with "Content-Length: 120"; with none written it states no
  // length. HEAD is ruled out before the chunked case, so no chunk framing follows its head.
  if (!body) {
    declared_len_ = -1;
  } else if (declared_len_ >= 0 && !te_chunked) {
    send_length = true;
    length = declared_len_;
  } else if (final && !announced_trailers_ && !te_chunked && (!head_request_ || written_ > 0)) {
    send_length = true;
    length = written_;
  } else if (head_request_) {
    // a HEAD answer without a known length says nothing about it
  } else if (c_->req().proto_minor >= 1) {
    chunked_ = true;
  } else {
    close_after_ = true;  // HTTP/1.0: the body ends with the connection
  }

  if (c_->req().close || header_.HasToken("Connection", "close") || !c_->opts_.keep_alives || c_->shutdown_ ||
      c_->server_->ShuttingDown())
    close_after_ = true;
  // (A switch of protocols leaves the rest of the body to the new one.)
  if (!close_after_ && status_ != 101 && c_->bodyEndsConnection(final)) close_after_ = true;

  // The framing and the fate of the connection are settled by now, so the head built from here on
  // agrees with what the writer and Serve do afterwards.
  head_.clear();
  appendStatusLine(head_, status_);
  appendFields(head_, true);
  if (!header_.Has("Date")) AppendDateLine(head_);
  if (body && !header_.Has("Content-Type") && !has_te && written_ > 0) {
    // The type is guessed from the start of the body, which may be split between the buffer and
    // more. If the buffer alone is too short, a joined copy is made; it lives beside sample
    // because sample then points into it.
    std::string_view sample = c_->out();
    std::string joined;
    if (sample.size() < kSniffLen && !more.empty()) {
      joined.assign(sample);
      joined.append(more.substr(0, kSniffLen - sample.size()));
      sample = joined;
    }
    head_ += "Content-Type: ";
    head_ += DetectContentType(sample);
    head_ += kCRLF;
  }
  if (send_length) {
    head_ += "Content-Length: ";
    appendInt(head_, length);
    head_ += kCRLF;
  } else if (chunked_) {
    head_ += "Transfer-Encoding: chunked\r\n";
  }
  if (close_after_) {
    // A "close" set by the handler has already been copied by appendFields, so it is not repeated.
    if (!header_.HasToken("Connection", "close")) head_ += "Connection: close\r\n";
  } else if (c_->req().proto_minor == 0 && !header_.Has("Connection")) {
    // HTTP/1.0 clients assume that the connection closes, so keeping it open has to be said.
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += kCRLF;
}

// Gathers head, buffer and more into one write, which avoids copying more into the buffer. In
// chunked mode the buffer and more form a single chunk: 300 buffered bytes and 5000 new ones go
// out under the size line "14b4", which is 5300. At most five pieces arise, the size of parts.
async::Task<Error> H1Writer::send(std::span<const char> more, bool more_follows) {
  std::string chunk_line;
  std::span<const char> parts[5];
  std::size_t n = 0;
  if (!head_sent_) parts[n++] = asSpan(head_);
  const std::size_t body_len = c_->out().size() + more.size();
  // An empty chunk would mark the end of the body, so a flush without data sends no chunk framing.
  if (chunked_ && body_len > 0) {
    appendHex(chunk_line, body_len);
    chunk_line += kCRLF;
    parts[n++] = asSpan(chunk_line);
  }
  if (!c_->out().empty()) parts[n++] = asSpan(c_->out());
  if (!more.empty()) parts[n++] = more;
  if (chunked_ && body_len > 0) parts[n++] = asSpan(kCRLF);
  if (n == 0) co_return Error();
  Error err = co_await c_->writeConn(std::span<const std::span<const char>>(parts, n), more_follows);
  head_sent_ = true;
  c_->out().clear();
  // The error sticks: later writes and Finish return it instead of adding to a stream that broke
  // off at an unknown point.
  if (err) failed_ = err;
  co_return err;
}

async::Task<Error> H1Writer::Flush() {
  if (hijacked_) co_return ErrHijacked();
  if (failed_) co_return failed_;
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  // The body's size is still open at this point, so without a declared length an HTTP/1.1 response
  // turns chunked here.
  if (!committed_) commit(false, {});
  co_return co_await send({});
}

// Sends what is still held once the handler is done. An uncommitted response goes out whole, with
// its length known; a chunked one gets its last chunk and trailers; otherwise the buffered rest is
// sent. After a hijack or an abort there is nothing to complete.
async::Task<Error> H1Writer::Finish() {
  if (hijacked_ || aborted_) co_return Error();
  if (failed_) co_return failed_;
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  if (!committed_) {
    commit(true, {});
    co_return co_await send({});
  }
  if (chunked_) {
    std::string tail;
    if (!c_->out().empty()) {
      appendHex(tail, c_->out().size());
      tail += kCRLF;
    }
    // When buffered bytes go out as a last data chunk, the leading line end closes that chunk
    // before the zero chunk begins.
    std::string end = c_->out().empty() ? "0\r\n" : "\r\n0\r\n";
    // Trailers: the names announced in "Trailer" and "Trailer:"-prefixed fields.
    for (std::string_view declared : header_.Values("Trailer")) {
      for (std::string_view name : SplitList(declared)) {
        std::string canon = CanonicalHeaderKey(name);
        for (std::string_view v : header_.Values(canon)) {
          if (!ValidHeaderFieldName(canon) || !ValidHeaderFieldValue(v)) continue;
          end += canon;
          end += ": ";
          end += v;
          end += kCRLF;
        }
      }
    }
    for (const auto& f : header_.Fields()) {
      if (f.placeholder || f.name.size() <= kTrailerPrefix.size() ||
          f.name.compare(0, kTrailerPrefix.size(), kTrailerPrefix) != 0)
        continue;
      // The part after the prefix is the trailer's real name, so it is put in canonical form and
      // validated on its own.
      std::string canon = CanonicalHeaderKey(std::string_view(f.name).substr(kTrailerPrefix.size()));
      if (!ValidHeaderFieldName(canon) || !ValidHeaderFieldValue(f.value)) continue;
      end += canon;
      end += ": ";
      end += f.value;
      end += kCRLF;
    }
    end += kCRLF;
    std::span<const char> parts[4];
    std::size_t n = 0;
    if (!head_sent_) parts[n++] = asSpan(head_);
    if (!tail.empty()) parts[n++] = asSpan(tail);
    if (!c_->out().empty()) parts[n++] = asSpan(c_->out());
    parts[n++] = asSpan(end);
    Error err = co_await c_->writeConn(std::span<const std::span<const char>>(parts, n));
    head_sent_ = true;
    c_->out().clear();
    co_return err;
  }
  Error err = co_await send({});
  if (!err && declared_len_ >= 0 && written_ < declared_len_ && bodyAllowed() && !head_request_)
    close_after_ = true;  // the body came short: the peer cannot frame the next response
  co_return err;
}

// Copies the file to the socket inside the kernel. Progress is kept in file and copied, so the
// local offset that sendfile updates is discarded. copied stays correct on failure too, which
// ReadFrom needs for its own count.
async::Task<Error> H1Writer::sendFile(FileSection& file, int64_t& copied) {
  auto* waiter = c_->waiter_;
  const int sock = c_->conn_ ? c_->conn_->NativeHandle() : -1;
  while (file.Remaining() > 0) {
    if (c_->timed_out_) co_return ErrIOTimeout();
    off_t off = static_cast<off_t>(file.Offset());
    // Each call asks for at most 1 GiB (1 << 30); the loop covers longer files.
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(file.Remaining(), 1 << 30));
    const ssize_t n = ::sendfile(sock, file.Fd(), &off, want);
    if (n > 0) {
      file.Advance(n);
      copied += n;
      continue;
    }
    if (n == 0) co_return ErrUnexpectedEOF();  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return SysErrorFromErrno("sendfile");
    // The socket is full. Publishing the deadline before the wait lets CheckDeadlines end a
    // transfer whose peer has stopped reading.
    c_->writing_ = true;
    c_->write_fatal_ = c_->x_->req_write_deadline_;
    Error err = co_await waiter->WaitWritable();
    c_->writing_ = false;
    if (err) co_return c_->timed_out_ ? ErrIOTimeout() : err;
  }
  co_return Error();
}

async::Task<Result<int64_t>> H1Writer::ReadFrom(Reader& src) {
  if (hijacked_) co_return ErrHijacked();
  if (failed_) co_return failed_;
  if (!wrote_header_) {
    status_ = 200;
    wrote_header_ = true;
  }
  int64_t copied = 0;
  auto* file = dynamic_cast<FileSection*>(&src);
  // The kernel copy needs a file section, a real socket and a response that carries a body. A soft
  // write deadline excludes it, because sendFile does not watch the signal that enforces one.
  if (file && !head_request_ && bodyAllowed() && c_->waiter_ && c_->conn_ && c_->conn_->NativeHandle() >= 0 &&
      c_->x_->soft_write_ == H1Conn::kNever) {
    if (!committed_ && written_ == 0) learnDeclaredLength();
    // File bytes go out raw, so the length must already be declared: chunk framing would have to
    // be written around them.
    if (declared_len_ >= 0 && !chunked_ &&
        (committed_ || !header_.HasToken("Transfer-Encoding", "chunked"))) {
      if (written_ + file->Remaining() > declared_len_) co_return ErrContentLength();
      if (!committed_) commit(false, {});
      if (!chunked_) {
        // The head and any buffered bytes must precede the file. The flag says that file bytes
        // follow directly.
        if (Error err = co_await send({}, file->Remaining() > 0)) co_return err;
        const int64_t before = written_;
        Error err = co_await sendFile(*file, copied);
        // Counts what really went out, even when the copy failed midway.
        written_ = before + copied;
        if (err) {
          // The declared length can no longer be met, so the error is kept: Finish returns it and
          // Serve closes the connection.
          failed_ = err;
          co_return err;
        }
        co_return copied;
      }
    }
  }
  // The general path: any reader is copied in pieces of up to 32 KiB through Write, which applies
  // the usual buffering and length check. An EOF from the source is the normal end.
  std::string buf(32 * 1024, '\0');
  for (;;) {
    Result<std::size_t> n = co_await src.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) co_return copied;
      co_return n.error();
    }
    if (Error err = co_await Write(std::span<const char>(buf.data(), *n))) co_return err;
    copied += static_cast<int64_t>(*n);
  }
}

async::Task<Result<lib::http::Hijacked>> H1Writer::Hijack() {
  if (hijacked_) co_return ErrHijacked();
  if (!c_->conn_) co_return ErrHijacked();
  // The background read fills the same input buffer and uses the same socket. It must have stopped
  // before either is given away.
  co_await c_->waitBackgroundRead();
  lib::http::Hijacked h;
  // A chosen status must not get lost: its head is serialized and passed on in buffered_out, for
  // the new owner to send. Without a status no head is made.
  if (wrote_header_ && !committed_) commit(false, {});
  if (committed_ && !head_sent_) h.buffered_out = head_;
  if (!c_->out().empty()) {
    if (chunked_) {
      appendHex(h.buffered_out, c_->out().size());
      h.buffered_out += kCRLF;
      h.buffered_out += c_->out();
      h.buffered_out += kCRLF;
    } else {
      h.buffered_out += c_->out();
    }
    c_->out().clear();
  }
  // Bytes already read beyond the request belong to the new owner, who could not get them from the
  // socket again.
  h.buffered_in = c_->in().Take();
  hijacked_ = true;
  // The state is reported while conn_ still owns the connection; after the move below, a null
  // conn_ tells the rest of the class that it is gone.
  c_->setState(ConnState::kHijacked);
  h.conn = std::move(c_->conn_);
  c_->server_->UntrackConn(c_);
  co_return h;
}

// A zero deadline means none. Passing a soft read deadline fails the read but does not close the
// connection by itself, so the handler can set a new deadline and go on.
Error H1Writer::SetReadDeadline(Deadline t) {
  c_->x_->soft_read_ = t == Deadline{} ? H1Conn::kNever : t;
  if (t != Deadline{}) c_->armSoftTimer(t);
  return {};
}

// Unlike a missed read deadline, one that cuts a write short closes the connection, since part of
// the data may have gone out.
Error H1Writer::SetWriteDeadline(Deadline t) {
  c_->x_->soft_write_ = t == Deadline{} ? H1Conn::kNever : t;
  if (t != Deadline{}) c_->armSoftTimer(t);
  return {};
}

// Takes effect at once. Finish then does nothing, and Serve leaves its loop when the handler
// returns.
void H1Writer::Abort() {
  aborted_ = true;
  if (c_->conn_) c_->conn_->Close();
}

// ---------------------------------------------------------------------------
// H1Conn

H1Conn::H1Conn(std::shared_ptr<Server> server, net::ConnPtr conn, ConnInfo info)
    : server_(std::move(server)),
      opts_(server_->Options()),
      conn_(std::move(conn)),
      raw_conn_(conn_.get()),
      tls_(std::move(info.tls)) {
  // Stays null when the connection type cannot report readiness; such a connection is not parked
  // and gets no kernel file copy.
  waiter_ = dynamic_cast<net::ReadinessWaiter*>(conn_.get());
  started_at_ = async::CoarseNow();
  local_ = conn_->LocalAddr();
  // Without an idle timeout the read timeout stands in. If that is unset too, an idle connection
  // may wait without a limit.
  idle_timeout_ = opts_.idle_timeout > Duration::zero() ? opts_.idle_timeout : opts_.read_timeout;
  limits_.max_header_bytes = opts_.max_header_bytes > 0 ? opts_.max_header_bytes : (1 << 20);
  limits_.max_header_count = opts_.max_header_count > 0 ? opts_.max_header_count : 100;
}

H1Conn::~H1Conn() {
  // Not pooled: this may run off the loop (when a runtime is torn down).
  x_.reset();
  server_->connEnded();
}

namespace {
constexpr std::size_t kMaxPooledExchanges = 32;
}

// Prepares the state for use by another connection: buffers are given up, references to the old
// request are dropped, and the timers go because they are tied to the old connection's executor.
void H1Conn::Exchange::Recycle() {
  in.Release();
  ReleaseWriteBuffer(out);
  std::string().swap(out);
  req.header.Clear();
  req.trailer.Clear();
  req.SetContext(async::Ctx());
  req.body = NoBody();
  req.tls.reset();
  expect_continue_ = false;
  req_read_deadline_ = req_write_deadline_ = soft_read_ = soft_write_ = kNever;
  soft_read_fired_ = soft_write_fired_ = soft_reading_ = soft_writing_ = false;
  soft_timer_.reset();
  bg_wait_.reset();
  req_cancel_ = async::CancelFunc();
  req_ctx_made_ = bg_active_ = bg_cancelled_ = false;
  bg_error_ = Error();
}

// The pool is per thread and thus needs no lock. Its address is kept so that releaseExchange
// returns the state to the same pool. A pooled body and writer still point at their last
// connection and must be rebound before use.
void H1Conn::acquireExchange() {
  thread_local std::vector<std::unique_ptr<Exchange>> pool;
  exchange_pool_ = &pool;
  if (!pool.empty()) {
    x_ = std::move(pool.back());
    pool.pop_back();
    x_->body.Rebind(*this);
    x_->writer.Rebind(*this);
    return;
  }
  x_ = std::make_unique<Exchange>(*this);
}

void H1Conn::releaseExchange() {
  if (!x_) return;
  x_->Recycle();
  // A full pool takes nothing more, and the reset below then frees the state.
  if (exchange_pool_ && exchange_pool_->size() < kMaxPooledExchanges) exchange_pool_->push_back(std::move(x_));
  x_.reset();
}

void H1Conn::setState(ConnState s) {
  state_ = s;
  server_->NotifyConnState(*raw_conn_, s);
}

namespace {
// During a graceful shutdown a new connection that has not sent its first
// request yet gets this long to do so: its client has likely sent it already,
// and closing would lose it.
constexpr Duration kNewConnGrace = std::chrono::seconds(5);
}  // namespace

// The state stays kNew until the first request bytes are there. A connection accepted 3 seconds
// before the shutdown thus has 2 seconds left.
bool H1Conn::inNewGrace(TimePoint now) const { return state_ == ConnState::kNew && now - started_at_ < kNewConnGrace; }

// A connection still within its grace is left alone here; CheckDeadlines comes back to it once the
// grace has run out.
void H1Conn::StartShutdown() {
  shutdown_ = true;
  if (!inNewGrace(async::CoarseNow())) endIfIdle();
}

void H1Conn::endIfIdle() {
  if (!conn_) return;
  if (parked_) {
    // Bytes already here wake it to serve them.
    if (!conn_->InputPending()) conn_->Close();
  } else if (idle_) {
    cutIdleRead();  // its read may have taken a request already
  }
}

// Cancels the Serve coroutine while its idle read is pending. The flag tells Serve that the failed
// read was a cut and not a lost peer, and keeps the signal from being sent twice.
void H1Conn::cutIdleRead() {
  if (!idle_ || !reading_ || idle_read_cut_ || !park_sig_) return;
  idle_read_cut_ = true;
  park_sig_->emit(asio::cancellation_type::terminal);
}

// Asked while the head is built, because the answer decides whether "Connection: close" is
// announced. True means that the unread rest of the request is too long, or its end too uncertain,
// to reach the next request.
bool H1Conn::bodyEndsConnection(bool handler_done) {
  if (body().Done()) return false;
  // A client that waits for "100 Continue" may never send the body.
  if (x_->expect_continue_ && !writer().ContinueSent()) return true;
  // A handler still at work that reads while it writes is trusted to read
  // on; what it leaves is dropped, or lingered over, after it returns.
  if (!handler_done && writer().FullDuplex()) return false;
  return !body().CanDropRest(handler_done, kMaxDrain);
}

void H1Conn::ForceClose() {
  shutdown_ = true;
  if (conn_) conn_->Close();
}

// Meant to be called repeatedly with the current time. It compares the published deadlines with
// now and closes an overdue connection. timed_out_ is set before the close, so the operation that
// fails because of it reports a timeout.
void H1Conn::CheckDeadlines(async::Clock::time_point now) {
  if (!conn_ || timed_out_) return;
  if ((reading_ && now >= read_fatal_) || (writing_ && now >= write_fatal_)) {
    timed_out_ = true;
    conn_->Close();
    return;
  }
  if (shutdown_ && (idle_ || parked_) && !inNewGrace(now)) {
    endIfIdle();
    return;
  }
  // Park a connection that has been idle for a while (only the idle read is
  // in flight in its coroutine, so cancelling the coroutine cancels it).
  if (idle_ && waiter_ && x_ && in().Empty() && now - idle_since_ >= server_->parkAfter()) cutIdleRead();
}

// One timer serves both soft deadlines and is set for the earlier. With reads due in 2 seconds and
// writes in 5, the second call changes nothing; the callback at 2 seconds cuts a pending read and
// arms the timer again for the write. The callback keeps the connection alive but must expect x_
// to be gone.
void H1Conn::armSoftTimer(TimePoint t) {
  if (!conn_ || !x_) return;
  if (!x_->soft_timer_) x_->soft_timer_ = std::make_unique<asio::steady_timer>(conn_->Executor());
  if (x_->soft_timer_->expiry() > async::Clock::now() && x_->soft_timer_->expiry() <= t) return;  // an earlier wake is due
  x_->soft_timer_->expires_at(t);
  x_->soft_timer_->async_wait([self = shared_from_this()](const async::ErrorCode& ec) {
    if (ec || !self->x_) return;
    const auto now = async::Clock::now();
    if (self->x_->soft_reading_ && now >= self->x_->soft_read_) {
      self->x_->soft_read_fired_ = true;
      self->x_->soft_read_sig_.emit(asio::cancellation_type::terminal);
    }
    if (self->x_->soft_writing_ && now >= self->x_->soft_write_) {
      self->x_->soft_write_fired_ = true;
      self->x_->soft_write_sig_.emit(asio::cancellation_type::terminal);
    }
    // A later deadline set meanwhile needs its own wake.
    const TimePoint next = std::min(self->x_->soft_read_ > now ? self->x_->soft_read_ : kNever,
                                    self->x_->soft_write_ > now ? self->x_->soft_write_ : kNever);
    if (next != kNever) self->armSoftTimer(next);
  });
}

// Runs the read as a separate coroutine bound to the soft signal, so the timer cancels that read
// alone and the handler's coroutine goes on. The fired flag is cleared first, as one from an
// earlier read would make this one look timed out.
async::Task<Result<std::size_t>> H1Conn::cancellableRead(std::span<char> buf) {
  if (async::Clock::now() >= x_->soft_read_) co_return ErrIOTimeout();
  x_->soft_reading_ = true;
  x_->soft_read_fired_ = false;
  std::optional<Result<std::size_t>> out;
  auto ex = conn_->Executor();
  try {
    co_await asio::co_spawn(ex, storeInto(conn_->ReadSome(buf), &out),
                            asio::bind_cancellation_slot(x_->soft_read_sig_.slot(), asio::use_awaitable));
  } catch (const std::exception&) {
  }
  x_->soft_reading_ = false;
  if (x_->soft_read_fired_ || !out) co_return ErrIOTimeout();
  co_return std::move(*out);
}

async::Task<Error> H1Conn::cancellableWrite(std::span<const std::span<const char>> data) {
  if (async::Clock::now() >= x_->soft_write_) co_return ErrIOTimeout();
  x_->soft_writing_ = true;
  x_->soft_write_fired_ = false;
  std::optional<Error> out;
  auto ex = conn_->Executor();
  try {
    co_await asio::co_spawn(ex, storeInto(conn_->Write(data), &out),
                            asio::bind_cancellation_slot(x_->soft_write_sig_.slot(), asio::use_awaitable));
  } catch (const std::exception&) {
  }
  x_->soft_writing_ = false;
  if (x_->soft_write_fired_ || !out) {
    // A write cut off midway leaves the stream unframed.
    if (conn_) conn_->Close();
    co_return ErrIOTimeout();
  }
  co_return std::move(*out);
}

// Reads reach the socket here with the deadlines applied: fatal is published for CheckDeadlines
// while the read is pending, and a soft deadline selects the cancellable route. A missed fatal
// deadline closes the connection, and later reads and writes then report a timeout.
async::Task<Result<std::size_t>> H1Conn::readConn(std::span<char> buf, TimePoint fatal) {
  if (!conn_) co_return ErrHijacked();
  if (timed_out_) co_return ErrIOTimeout();
  if (fatal != kNever && async::CoarseNow() >= fatal) {
    timed_out_ = true;
    conn_->Close();
    co_return ErrIOTimeout();
  }
  reading_ = true;
  read_fatal_ = fatal;
  // (No co_await inside ?: — this compiler mishandles temporaries there.)
  // Starts as a count, not a copied sentinel error: the sentinel's shared
  // reference count would bounce between every loop's cores per read.
  Result<std::size_t> n = std::size_t{0};
  if (x_->soft_read_ != kNever) {
    n = co_await cancellableRead(buf);
  } else {
    n = co_await conn_->ReadSome(buf);
  }
  reading_ = false;
  read_fatal_ = kNever;
  // The socket's own error after a forced close says little, so the timeout that caused it is
  // reported.
  if (!n.ok() && timed_out_) co_return ErrIOTimeout();
  co_return n;
}

async::Task<Error> H1Conn::fill(TimePoint fatal, std::size_t max_capacity) {
  // The buffer may not grow past max_capacity. Input that fills it without completing a head or a
  // chunk step ends in an error here instead of taking more memory.
  std::span<char> space = in().Space(1024, max_capacity);
  if (space.empty()) co_return Error("http: buffer full");
  Result<std::size_t> n = co_await readConn(space, fatal);
  if (!n.ok()) co_return n.error();
  in().Commit(*n);
  co_return Error();
}

// Tries one write without waiting and returns how many pieces are left, moved to the front of
// rest. With pieces of 100 and 50 bytes and 120 accepted, the first is used up, the second loses
// 20 bytes, and one piece of 30 is left. The caller's rest must have room for all pieces of data.
Result<std::size_t> H1Conn::writeDirect(std::span<const std::span<const char>> data, std::span<const char>* rest,
                                        bool more_follows) {
  std::size_t count = 0;
  for (const auto& piece : data)
    if (!piece.empty()) rest[count++] = piece;
  if (count == 0) return count;
  auto sent = conn_->TryWrite(std::span<const std::span<const char>>(rest, count), more_follows);
  if (!sent.ok()) return sent.error();
  std::size_t first = 0;
  std::size_t left = *sent;
  while (first < count && left >= rest[first].size()) left -= rest[first++].size();
  if (first < count) rest[first] = rest[first].subspan(left);
  std::copy(rest + first, rest + count, rest);
  return count - first;
}

async::Task<Error> H1Conn::writeConn(std::span<const std::span<const char>> data, bool more_follows) {
  if (!conn_) co_return ErrHijacked();
  if (timed_out_) co_return ErrIOTimeout();
  const TimePoint fatal = x_->req_write_deadline_;
  if (fatal != kNever && async::CoarseNow() >= fatal) {
    timed_out_ = true;
    conn_->Close();
    co_return ErrIOTimeout();
  }
  // Most responses fit the socket's buffer: send them now, without a trip
  // through the event loop. Whatever the socket does not take (or any
  // error, reported the usual way) goes the asynchronous road.
  std::span<const char> rest[kDirectPieces];
  // A soft deadline that has already passed must fail the write, and that check is made in
  // cancellableWrite, so the direct attempt is skipped when one is set.
  if (x_->soft_write_ == kNever && data.size() <= kDirectPieces) {
    auto n = writeDirect(data, rest, more_follows);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return Error();
    // The remaining pieces sit in rest, which lives in this coroutine's frame and so lasts through
    // the wait below.
    data = std::span<const std::span<const char>>(rest, *n);
  }
  writing_ = true;
  write_fatal_ = fatal;
  Error err;
  if (x_->soft_write_ != kNever) {
    err = co_await cancellableWrite(data);
  } else {
    err = co_await conn_->Write(data);
  }
  writing_ = false;
  write_fatal_ = kNever;
  if (err && timed_out_) co_return ErrIOTimeout();
  co_return err;
}

// Links the request's context to the connection's and stores its cancel function for
// backgroundRead and Serve. A vanished client is watched for only once a context exists, since
// there is otherwise nothing to cancel.
async::Ctx H1Conn::MakeRequestCtx() {
  auto [ctx, cancel] = async::WithCancel(conn_ctx_);
  x_->req_cancel_ = std::move(cancel);
  x_->req_ctx_made_ = true;
  if (body().Done()) startBackgroundRead();
  return ctx;
}

void H1Conn::startBackgroundRead() {
  // Buffered input means that the next request has begun, so there is no need to read for it.
  if (x_->bg_active_ || !in_handler_ || !conn_ || !in().Empty()) return;
  x_->bg_active_ = true;
  x_->bg_cancelled_ = false;
  asio::co_spawn(conn_->Executor(), backgroundRead(shared_from_this()),
                 asio::bind_cancellation_slot(x_->bg_sig_.slot(), [self = shared_from_this()](std::exception_ptr) {
                   self->x_->bg_active_ = false;
                   if (self->x_->bg_wait_) self->x_->bg_wait_->cancel();
                 }));
}

async::Task<void> H1Conn::backgroundRead(std::shared_ptr<H1Conn> keep_alive) {
  (void)keep_alive;
  std::span<char> space = in().Space(1024, kReadBufferSize);
  Result<std::size_t> n = co_await conn_->ReadSome(space);
  if (n.ok()) {
    in().Commit(*n);  // the start of a pipelined request
    co_return;
  }
  // A read stopped on purpose says nothing about the client, so the request's context is left
  // alone.
  if (x_->bg_cancelled_) co_return;
  x_->bg_error_ = n.error();
  if (x_->req_ctx_made_) x_->req_cancel_();
}

async::Task<void> H1Conn::waitBackgroundRead() {
  if (!x_->bg_active_) co_return;
  // During the handler, or once the connection is given away, the read is cancelled. Otherwise its
  // bytes are the start of the next request, and the wait lasts until they come or the read fails.
  if (in_handler_ || !conn_) {
    x_->bg_cancelled_ = true;
    x_->bg_sig_.emit(asio::cancellation_type::terminal);
  }
  if (!x_->bg_wait_) x_->bg_wait_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  while (x_->bg_active_) {
    // The timer serves as a wake-up signal: it is set to the far end of time and cancelled when
    // the read ends. The loop checks the flag again after each wake.
    x_->bg_wait_->expires_at(TimePoint::max());
    co_await x_->bg_wait_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Answers a request that reaches no handler. No Content-Length is sent: "Connection: close" lets
// the body end with the connection, so the caller must close afterwards.
async::Task<void> H1Conn::refuse(int status, std::string_view message) {
  std::string resp;
  appendStatusLine(resp, status);
  resp += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  appendInt(resp, status);
  resp += ' ';
  resp += StatusText(status);
  if (!message.empty()) {
    resp += ": ";
    resp += message;
  }
  x_->req_write_deadline_ = opts_.write_timeout > Duration::zero() ? async::Clock::now() + opts_.write_timeout : kNever;
  (void)co_await writeConn(asSpan(resp));
}

async::Task<void> H1Conn::closeGracefully() {
  if (!conn_) co_return;
  if (timed_out_) {
    conn_->Close();
    co_return;
  }
  // Half-close, then read (and drop) for a moment: closing with unread
  // bytes would make the kernel reset the connection, and the peer could
  // lose the response it has not read yet.
  (void)co_await conn_->CloseWrite();
  in().Consume(in().Size());
  const TimePoint until = async::Clock::now() + kLinger;
  // The soft deadline ends the linger when its timer fires, without waiting for the next
  // CheckDeadlines call.
  x_->soft_read_ = until;
  armSoftTimer(until);
  std::size_t dropped = 0;
  while (conn_ && dropped < kLingerBytes) {
    // The space is not committed after the read, so the same memory takes each round and the
    // buffer does not grow.
    std::span<char> space = in().Space(1024, kReadBufferSize);
    Result<std::size_t> n = co_await readConn(space, until);
    if (!n.ok()) break;
    dropped += *n;
  }
  if (conn_) conn_->Close();
}

// False means that HTTP/2 is not offered here; nothing has been consumed and the caller still has
// to answer. True means that the connection was served or ended, and the caller must not touch it
// again.
async::Task<bool> H1Conn::handOffH2(std::string_view head) {
  ProtocolHandler* h2 = opts_.protocols.h2c ? server_->FindProtocolHandler("h2") : nullptr;
  if (!h2) co_return false;
  // head points into the input buffer, so it is copied before Consume gives those bytes up. These
  // 18 bytes and the 6 checked below form the 24-byte preface.
  std::string preread(head);
  in().Consume(head.size());
  // The preface continues with "SM\r\n\r\n".
  while (in().Size() < 6) {
    if (Error err = co_await fill(read_fatal_, kReadBufferSize)) {
      finish();
      co_return true;
    }
  }
  if (in().View().substr(0, 6) != "SM\r\n\r\n") {
    finish();
    co_return true;
  }
  // Takes the rest of the preface and any frames the client sent right behind it, so the handler
  // sees the stream from its first byte.
  preread += in().Take();
  server_->UntrackConn(this);
  net::ConnPtr conn = std::move(conn_);
  ConnInfo info;
  info.tls = tls_;
  co_await h2->ServeConn(*server_, std::move(conn), std::move(info), std::move(preread));
  co_return true;
}

// Starts a Serve coroutine, for a new connection or after a park. Each run gets its own signal,
// the one cutIdleRead uses. The handler holds the connection and the signal until the coroutine
// ends, and an exception leaving Serve is logged and ends the connection.
void H1Conn::Start(std::shared_ptr<H1Conn> c) {
  auto ex = c->conn_->Executor();
  auto sig = std::make_shared<asio::cancellation_signal>();
  c->park_sig_ = sig;
  asio::co_spawn(ex, [c]() -> async::Task<void> { co_await c->Serve(); },
                 asio::bind_cancellation_slot(sig->slot(), [c, sig](std::exception_ptr e) {
                   sig->slot().clear();
                   if (!e) return;
                   c->server_->logConnException(e);
                   c->finish();
                 }));
}

// The caller must return right after this, as the per-request state is gone. Marking the
// connection as reading with its idle deadline lets CheckDeadlines close it although no coroutine
// is running.
void H1Conn::park() {
  // The idle deadline keeps counting while parked.
  releaseExchange();
  parked_ = true;
  reading_ = true;
  read_fatal_ = idle_deadline_;
  // The parked connection owns itself until the wait ends; the callback
  // then holds a plain pointer (small enough to need no allocation).
  self_ = shared_from_this();
  waiter_->OnReadable([raw = this](Error err) {
    std::shared_ptr<H1Conn> self = std::move(raw->self_);
    self->parked_ = false;
    self->reading_ = false;
    self->read_fatal_ = kNever;
    // Tells the new Serve run that input is waiting, so it reads instead of parking again at once.
    self->woke_ = true;
    if (err || !self->conn_ || self->timed_out_) {
      self->finish();
      return;
    }
    Start(self);
  });
}

// Can be reached more than once, so the flag lets only the first call act. A connection that was
// moved to another owner is neither closed nor reported here.
void H1Conn::finish() {
  if (finished_) return;
  finished_ = true;
  if (x_ && x_->soft_timer_) x_->soft_timer_->cancel();
  if (conn_) {
    conn_->Close();
    server_->UntrackConn(this);
    setState(ConnState::kClosed);
  }
  releaseExchange();
}

async::Task<void> H1Conn::Serve() {
  auto self = shared_from_this();
  if (!started_) {
    started_ = true;
    server_->TrackConn(this, conn_->Executor());
    setState(ConnState::kNew);
    conn_ctx_ = server_->NewConnContext(*conn_);
  }
  // A run that follows a park finds no per-request state, since park gave it up.
  if (!x_) acquireExchange();
  const Duration header_timeout = opts_.read_header_timeout > Duration::zero() ? opts_.read_header_timeout
                                                                                : opts_.read_timeout;
  auto after = [](Duration d) { return d > Duration::zero() ? async::CoarseNow() + d : kNever; };

  // Taken from the state because this may be a restart: a connection parked before its first
  // request is still new.
  bool first = state_ == ConnState::kNew;
  H1HeadScanner scanner;
  while (conn_) {
    // Wait for the next request. A connection idle for a while is parked:
    // it gives up its buffers and this coroutine, and waits for readiness.
    if (in().Empty()) {
      if (!first && state_ != ConnState::kIdle) setState(ConnState::kIdle);
      // A graceful shutdown ends only a truly idle connection: one whose
      // next request is arriving gets it answered, and one that joined
      // during the shutdown gets a few seconds for its first (the client has
      // likely sent it already).
      if (shutdown_ && !inNewGrace(async::CoarseNow()) && !conn_->InputPending()) break;
      const TimePoint wait_until = first ? after(header_timeout) : idle_deadline_;
      // A connection that has not shown itself busy parks at once: most
      // such connections stay idle, and a parked one costs little memory.
      if (waiter_ && requests_ < kHotAfter && !woke_) {
        idle_deadline_ = wait_until;
        park();
        co_return;
      }
      woke_ = false;
      idle_ = true;
      idle_since_ = async::CoarseNow();
      Error err = co_await fill(wait_until, kReadBufferSize);
      idle_ = false;
      if (idle_read_cut_) {
        idle_read_cut_ = false;
        // The cut leaves the coroutine marked as cancelled, and without this reset its next waits
        // would fail as well.
        co_await asio::this_coro::reset_cancellation_state();
        // The cut may have come too late to stop a read that already brought bytes; then err is
        // empty and the request is served as usual.
        if (err && conn_ && !timed_out_ && in().Empty()) {
          if (shutdown_) continue;  // ends above unless a request is arriving
          park();
          co_return;
        }
      }
      if (err) break;
    }
    if (!first || state_ == ConnState::kNew) setState(ConnState::kActive);
    first = false;

    // The head.
    const TimePoint head_start = async::CoarseNow();
    // The time for the head starts once its first bytes are there, so idle waiting does not count
    // against it.
    const TimePoint head_deadline = header_timeout > Duration::zero() ? head_start + header_timeout : kNever;
    scanner.Reset();
    H1HeadScanner::State scan;
    const std::size_t max_head = limits_.max_header_bytes + 4096;
    while ((scan = scanner.Scan(in().View(), limits_)) == H1HeadScanner::State::kIncomplete) {
      if (Error err = co_await fill(head_deadline, max_head)) {
        if (timed_out_ || !conn_) break;
        // The head filled the whole allowance without ending. The scanner need not have an error
        // of its own for this case, so status 431 is used when it has none.
        if (in().Size() >= max_head) scan = H1HeadScanner::State::kError;
        break;
      }
    }
    if (scan != H1HeadScanner::State::kComplete) {
      if (scan == H1HeadScanner::State::kError && conn_) {
        const H1Error& e = scanner.Error();
        co_await refuse(e.status ? e.status : 431, e.status ? e.message : "request header too large");
        co_await closeGracefully();
      }
      break;
    }

    // Parse into the reused request.
    const std::size_t head_size = scanner.HeadSize();
    std::string_view head = in().View().substr(0, head_size);
    req().header.Clear();
    req().trailer.Clear();
    req().transfer_encoding.clear();
    req().close = false;
    H1Framing framing;
    H1Error perr = ParseRequestHead(head, limits_, req(), framing);
    if (framing.h2_preface) {
      // Prior knowledge holds only from the connection's first bytes on.
      const bool opening = requests_ == 0;
      if (opening && co_await handOffH2(head)) co_return;
      co_await refuse(505, opening ? "HTTP/2 is not enabled" : "the HTTP/2 preface must open the connection");
      co_await closeGracefully();
      break;
    }
    if (perr) {
      co_await refuse(perr.status, perr.message);
      co_await closeGracefully();
      break;
    }
    // Must come after the parse and the error paths, because head is a view into this buffer. The
    // body's first bytes, if they have arrived, are now in front.
    in().Consume(head_size);
    req().remote_addr = conn_->RemoteAddr();
    req().local_addr = local_;
    req().tls = tls_;
    body().Reset(framing);
    // The pointer is built on an empty owner, so it does not keep the body alive; the body belongs
    // to the connection's per-request state.
    req().body = framing.chunked || framing.content_length > 0 ? BodyPtr(BodyPtr(), &body()) : NoBody();
    x_->expect_continue_ = framing.expect_continue && !body().Done();
    writer().Reset(req().method == "HEAD");
    // Counted from the start of the head: with a timeout of 10 seconds and a head that took 3, the
    // body has 7 left. The write deadline starts only now.
    x_->req_read_deadline_ = opts_.read_timeout > Duration::zero() ? head_start + opts_.read_timeout : kNever;
    x_->req_write_deadline_ = after(opts_.write_timeout);
    x_->soft_read_ = x_->soft_write_ = kNever;
    x_->req_ctx_made_ = false;
    req().SetCtxSource(this);

    ++requests_;
    in_handler_ = true;
    Error herr = co_await server_->CallHandler(writer(), req());
    in_handler_ = false;
    req().SetContext(async::Ctx());
    // The handler's soft deadlines must not cut the server's own reads and writes that follow.
    x_->soft_read_ = x_->soft_write_ = kNever;
    if (x_->req_ctx_made_) {
      // Work the handler left running under this context is told that the request is over.
      x_->req_cancel_();
      x_->req_cancel_ = async::CancelFunc();
    }
    if (writer().IsHijacked()) {
      co_await waitBackgroundRead();
      // The connection has a new owner, so the cleanup after the loop is skipped.
      co_return;
    }
    if (herr || writer().Aborted()) {
      co_await waitBackgroundRead();
      if (conn_) conn_->Close();
      break;
    }
    Error ferr = co_await writer().Finish();
    if (ferr) {
      co_await waitBackgroundRead();
      if (conn_) conn_->Close();
      break;
    }
    // A read started to notice a vanished client is the next request's.
    if (x_->bg_active_) {
      // No read function publishes a deadline for the background read, so it is done here;
      // CheckDeadlines can then end a client that stays silent for the idle timeout.
      reading_ = true;
      read_fatal_ = after(idle_timeout_);
      co_await waitBackgroundRead();
      reading_ = false;
      read_fatal_ = kNever;
      if (x_->bg_error_) break;
    }
    if (writer().CloseAfter()) {
      co_await closeGracefully();
      break;
    }
    // The head promised another request: what is left of the body goes.
    if (!body().Done()) {
      x_->req_read_deadline_ = after(idle_timeout_);
      // The next head starts right after this body, so a body that cannot be read to its end
      // leaves no way to go on.
      if (!co_await body().Drain(kMaxDrain)) {
        co_await closeGracefully();
        break;
      }
    }
    // An idle connection does not hold on to a write buffer; Write gets one again when it needs
    // it.
    ReleaseWriteBuffer(out());
    idle_deadline_ = after(idle_timeout_);
  }
  co_await waitBackgroundRead();
  finish();
}

}  // namespace ferni::lib::http::detail
