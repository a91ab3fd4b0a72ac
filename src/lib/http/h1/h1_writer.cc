/*
 * Turns what a handler sets and writes into one HTTP/1.1 response at a time on a server
 * connection. The head is built in head_ and body bytes gather in the connection's out() buffer;
 * commit fixes the framing once, and the sending methods put both on the wire together where they
 * can. progress_ moves from nothing to status set, committed and head sent, and Reset takes it
 * back for the next request. Methods ending in Now do what needs no waiting and hand the rest to
 * their coroutine: FinishNow comes first, and Finish follows when it returns false. A failed send
 * is remembered in failed_, which makes later writes refuse.
 */
#include "lib/http/h1/h1_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/http/decimal.h"
#include "lib/http/errors.h"
#include "lib/http/h1/h1_conn.h"
#include "lib/http/h1/h1_wire.h"
#include "lib/http/sniff.h"
#include "lib/base/strings.h"

namespace ferni::lib::http::detail {

using namespace std::string_view_literals;

namespace {

bool nameIs(std::string_view name, std::string_view want) { return EqualFoldASCII(name, want); }

bool trailerPrefixed(std::string_view name) {
  // The strict comparison leaves out a field that is just the prefix with no trailer name behind
  // it. The match is case-sensitive.
  return name.size() > kTrailerPrefix.size() && name.substr(0, kTrailerPrefix.size()) == kTrailerPrefix;
}

}  // namespace

// What commit needs to know of the handler's header, learnt in one pass.
struct H1Writer::HeadFacts {
  bool transfer_encoding = false;  // present, even without values
  bool te_chunked = false;
  bool trailers = false;  // "Trailer" or a "Trailer:"-prefixed field
  bool connection = false;
  bool connection_close = false;
  bool date = false;
  bool content_type = false;
  bool content_length = false;  // with a value
  // Taken from a field in header_, so it has to be used before the header changes; commit does so
  // at once.
  std::string_view content_length_value;
};

// Appends the handler's fields to out and reports what it saw. In a final head the framing fields
// are noted but left out, because commit writes its own; in an interim head they are treated like
// other fields.
H1Writer::HeadFacts H1Writer::appendFields(std::string& out, bool final_status) const {
  HeadFacts h;
  const auto& fields = header_.Fields();
  // An upper bound that counts skipped fields too. finish cuts the surplus off again, so out grows
  // once.
  std::size_t most = 0;
  for (const lib::http::Header::Field& f : fields) most += fieldLineSize(f.name, f.value);
  HeadSpace space(out, most);
  char* p = space.begin();
  for (const lib::http::Header::Field& f : fields) {
    const std::string_view n = f.name;
    // Framing fields are the writer's own in a final head.
    bool ours = false;
    // Comparing the length first spares most names the case-insensitive comparison.
    if (n.size() == 14 && nameIs(n, "Content-Length")) {
      ours = true;
      // The first Content-Length with a value counts; later ones are neither used nor sent.
      if (!f.placeholder && !h.content_length) {
        h.content_length = true;
        h.content_length_value = f.value;
      }
    } else if (n.size() == 12 && nameIs(n, "Content-Type")) {
      h.content_type = true;
    } else if (n.size() == 4 && nameIs(n, "Date")) {
      h.date = true;
    } else if (n.size() == 10 && nameIs(n, "Connection")) {
      h.connection = true;
      if (!f.placeholder && ListHasToken(f.value, "close")) h.connection_close = true;
    } else if (n.size() == 17 && nameIs(n, "Transfer-Encoding")) {
      ours = true;
      h.transfer_encoding = true;
      if (!f.placeholder && ListHasToken(f.value, "chunked")) h.te_chunked = true;
    } else if (n.size() == 7 && nameIs(n, "Trailer")) {
      // "Trailer" itself goes out in the head as an announcement, while the prefixed fields below
      // are held back for appendTrailers.
      h.trailers = true;
    } else if (trailerPrefixed(n)) {
      ours = true;
      h.trailers = true;
    }
    if (f.placeholder || (ours && final_status)) continue;
    // A field that could split the head is not sent.
    if (!f.checked && (!ValidHeaderFieldName(f.name) || !ValidHeaderFieldValue(f.value))) continue;
    p = putFieldLine(p, f.name, f.value);
  }
  space.finish(p);
  return h;
}

// Makes the writer ready for the next request on the same connection. The cork goes first, so that
// a response that left it on cannot hold back the start of the next one.
void H1Writer::Reset(bool head_request) {
  cork(false);
  header_.Clear();
  head_.clear();
  status_ = 0;
  progress_ = Progress::kNothing;
  chunked_ = false;
  close_after_ = hijacked_ = aborted_ = continue_sent_ = full_duplex_ = false;
  head_request_ = head_request;
  // -1 means that no length is declared, as distinct from a declared length of 0.
  declared_len_ = -1;
  written_ = 0;
  failed_ = Error();
  pending_count_ = 0;
}

void H1Writer::defaultStatus() {
  if (statusSet()) return;
  status_ = 200;
  progress_ = Progress::kStatusSet;
}

// 101 is named separately: after it the bytes on the connection belong to the new protocol.
bool H1Writer::bodyAllowed() const { return StatusAllowsBody(status_) && status_ != 101; }

async::Task<Error> H1Writer::SendContinue() {
  // Set before the write is waited for, so that a 100 from the handler in the meantime is dropped
  // and not sent twice.
  continue_sent_ = true;
  co_return co_await c_->writeConn(asSpan("HTTP/1.1 100 Continue\r\n\r\n"));
}

// Returns nullopt just for an interim status that must be sent, which WriteHeader then does. 103
// on HTTP/1.1 gives nullopt and leaves the status open, 200 is stored, and a 404 after that is
// ignored without an error. 101 is stored like a final status.
std::optional<Error> H1Writer::WriteHeaderNow(int code) {
  if (code < 100 || code > 999) return InvalidStatusError(code);
  if (hijacked_) return ErrHijacked();
  if (statusSet()) return Error();
  if (code < 200 && code != 101) {
    if (c_->req().proto_minor == 0) return Error();  // HTTP/1.0 knows no interim responses
    if (code == 100 && continue_sent_) return Error();
    return std::nullopt;  // an interim head goes out at once
  }
  status_ = code;
  progress_ = Progress::kStatusSet;
  return Error();
}

async::Task<Error> H1Writer::WriteHeader(int code) {
  if (std::optional<Error> now = WriteHeaderNow(code)) co_return std::move(*now);
  // An interim head (what is left).
  if (code == 100) continue_sent_ = true;
  // Built apart from head_, with status_ untouched, so that the final head can still follow.
  std::string interim;
  appendStatusLine(interim, code);
  (void)appendFields(interim, false);
  interim += kCRLF;
  co_return co_await c_->writeConn(asSpan(interim));
}

// A value that does not parse counts as no declared length, and the body is then framed another
// way.
void H1Writer::learnDeclaredLength() {
  std::string_view cl = header_.Get("Content-Length");
  int64_t v = -1;
  declared_len_ = !cl.empty() && ParseDecimal(cl, v) ? v : -1;
}

// Takes data into the buffer without waiting. nullopt means that nothing was taken or counted, so
// Write can look at the same data afresh, either to name the error or to send it.
std::optional<Error> H1Writer::WriteNow(std::span<const char> data) {
  if (hijacked_ || failed_) return std::nullopt;
  defaultStatus();
  if (!bodyAllowed()) return std::nullopt;
  // Until the first byte the handler may still change Content-Length, so it is read again; from
  // then on writes are held to the value found here.
  if (!Committed() && written_ == 0) learnDeclaredLength();
  if (declared_len_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_len_) return std::nullopt;
  if (!head_request_ && c_->out().size() + data.size() > kWriteBufferSize) return std::nullopt;
  // Counted after the last way out, or Write would count the same bytes twice.
  written_ += static_cast<int64_t>(data.size());
  // A HEAD answer stores no body, but the count still lets commit state its length.
  if (head_request_) return Error();
  if (c_->out().capacity() < kWriteBufferSize) AcquireWriteBuffer(c_->out());
  c_->out().append(data.data(), data.size());
  return Error();
}

async::Task<Error> H1Writer::Write(std::span<const char> data) {
  // What fits the buffer is taken there; the rest is a refusal or a send.
  if (std::optional<Error> now = WriteNow(data)) co_return std::move(*now);
  // The same conditions as in WriteNow, in the same order, now turned into errors. What gets past
  // them is data too big for the buffer, and never for a HEAD request, whose data WriteNow either
  // takes or refuses.
  if (hijacked_) co_return ErrHijacked();
  if (failed_) co_return failed_;
  if (!bodyAllowed()) co_return ErrBodyNotAllowed();
  if (declared_len_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_len_) co_return ErrContentLength();
  written_ += static_cast<int64_t>(data.size());
  // The data is not in out() yet, so commit is given it separately for detecting the content type.
  if (!Committed()) commit(false, std::string_view(data.data(), data.size()));
  co_return co_await send(data);
}

// Settles how the body is delimited and builds the head; nothing is sent here. final means that
// the handler is done, so the bytes counted so far are the whole body.
void H1Writer::commit(bool final, std::string_view more) {
  progress_ = Progress::kCommitted;
  // The fields go first; what follows them depends on what they say.
  head_.clear();
  appendStatusLine(head_, status_);
  const HeadFacts facts = appendFields(head_, true);
  // Once bytes were accepted against a declared length, that length stays. If 5 was declared, 5
  // bytes were written and the field was then changed to 9, the head still says 5.
  if (written_ == 0 || declared_len_ < 0) {
    int64_t v = -1;
    declared_len_ = facts.content_length && ParseDecimal(facts.content_length_value, v) ? v : -1;
  }
  const bool body = bodyAllowed();
  const bool has_te = facts.transfer_encoding;
  const bool te_chunked = facts.te_chunked;
  const bool announced_trailers = facts.trailers;

  bool send_length = false;
  int64_t length = 0;
  if (!body) {
    // Without a body there is no length to keep to, so later checks for a short body do not apply.
    declared_len_ = -1;
  } else if (declared_len_ >= 0 && !te_chunked) {
    send_length = true;
    length = declared_len_;
  } else if (final && !announced_trailers && !te_chunked && (!head_request_ || written_ > 0)) {
    // The handler is done, so the count is exact: 5 bytes written without a declared length give
    // "Content-Length: 5" and spare the chunks. Announced trailers rule this out, since they need
    // the chunked coding to travel in.
    send_length = true;
    length = written_;
  } else if (head_request_) {
    // a HEAD answer without a known length says nothing about it
  } else if (c_->req().proto_minor >= 1) {
    chunked_ = true;
  } else {
    close_after_ = true;  // HTTP/1.0: the body ends with the connection
  }

  // The client, the handler, the server's options and a shutdown can each end the connection, and
  // one is enough.
  if (c_->req().close || facts.connection_close || !c_->opts_.keep_alives || c_->shutdown_ ||
      c_->server_->ShuttingDown())
    close_after_ = true;
  // (A switch of protocols leaves the rest of the body to the new one.)
  if (!close_after_ && status_ != 101 && c_->bodyEndsConnection(final)) close_after_ = true;

  if (!facts.date) AppendDateLine(head_);
  // The type is guessed from the first bytes, so it needs some, and it gives way to a handler's
  // own type or transfer coding.
  if (body && !facts.content_type && !has_te && written_ > 0) {
    std::string_view sample = c_->out();
    std::string joined;
    // A large first write may not be in the buffer at all, so the sample is filled up from more to
    // at most kSniffLen bytes.
    if (sample.size() < kSniffLen && !more.empty()) {
      joined.assign(sample);
      joined.append(more.substr(0, kSniffLen - sample.size()));
      sample = joined;
    }
    appendFieldLine(head_, "Content-Type", DetectContentType(sample));
  }
  if (send_length) {
    head_ += "Content-Length: "sv;
    appendInt(head_, length);
    head_ += kCRLF;
  } else if (chunked_) {
    head_ += "Transfer-Encoding: chunked\r\n"sv;
  }
  if (close_after_) {
    // The handler's own "Connection: close" was already copied with its fields and is not
    // repeated.
    if (!facts.connection_close) head_ += "Connection: close\r\n"sv;
  } else if (c_->req().proto_minor == 0 && !facts.connection) {
    // HTTP/1.0 closes by default, so staying open has to be said.
    head_ += "Connection: keep-alive\r\n"sv;
  }
  head_ += kCRLF;
}

// Sends what is due in one gathered write, of up to five pieces: head, chunk size line, buffered
// bytes, more, and the line end of the chunk.
async::Task<Error> H1Writer::send(std::span<const char> more, bool more_follows) {
  std::string chunk_line;
  std::span<const char> parts[5];
  std::size_t n = 0;
  if (progress_ != Progress::kHeadSent) parts[n++] = asSpan(head_);
  const std::size_t body_len = c_->out().size() + more.size();
  // An empty chunk would mean the end of the body, so a flush without data writes none. Otherwise
  // buffer and more share one chunk: 3 and 23 bytes give the size line "1a".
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
  sent(err);
  co_return err;
}

// Tries to send head, buffer and body without waiting. Returns 0 when the write is over, with any
// error in err, or else the number of unsent pieces left in pending_. Those point into head_,
// out() and body, so all three must stay unchanged until the caller has dealt with them and called
// sent.
std::size_t H1Writer::startHeld(std::span<const char> body, Error& err) {
  std::span<const char> parts[3];
  std::size_t n = 0;
  if (progress_ != Progress::kHeadSent) parts[n++] = asSpan(head_);
  if (!c_->out().empty()) parts[n++] = asSpan(c_->out());
  parts[n++] = body;
  std::span<const std::span<const char>> data(parts, n);
  if (c_->startWrite(data, pending_, false, err)) {
    // (Not counted in pending_count_: Finish must never send these.)
    if (data.data() != pending_) std::copy(data.begin(), data.end(), pending_);
    return data.size();
  }
  sent(err);
  return 0;
}

// The head counts as sent even after an error: part of it may be on the wire, so it must not be
// sent again.
void H1Writer::sent(const Error& err) {
  progress_ = Progress::kHeadSent;
  c_->out().clear();
  if (err) failed_ = err;
}

async::Task<Error> H1Writer::Flush() {
  if (hijacked_) co_return ErrHijacked();
  if (failed_) co_return failed_;
  defaultStatus();
  // The length is not known here unless the handler declared it, so an HTTP/1.1 response usually
  // turns chunked at its first flush.
  if (!Committed()) commit(false, {});
  cork(false);  // what is flushed leaves now, not when a segment fills
  co_return co_await send({});
}

// With 10 bytes declared and 7 written, the client would take the first 3 bytes of the next
// response for the rest of this body. Closing the connection prevents that.
void H1Writer::closeIfShort() {
  if (declared_len_ >= 0 && written_ < declared_len_ && bodyAllowed() && !head_request_) close_after_ = true;
}

// Ends the response without waiting if it can. true means that it is over, with the outcome in
// err; false means that Finish has to be called for the rest.
bool H1Writer::FinishNow(Error& err) {
  static_assert(kPendingPieces >= H1Conn::kDirectPieces);
  cork(false);
  if (hijacked_ || aborted_ || failed_) {
    // After a hijack or an abort there is nothing left to send, and that is no error.
    err = hijacked_ || aborted_ ? Error() : failed_;
    return true;
  }
  defaultStatus();
  if (!Committed()) commit(true, {});
  if (chunked_) return false;  // the last chunk and the trailers
  std::span<const char> parts[2];
  std::size_t n = 0;
  if (progress_ != Progress::kHeadSent) parts[n++] = asSpan(head_);
  if (!c_->out().empty()) parts[n++] = asSpan(c_->out());
  if (n > 0) {
    std::span<const std::span<const char>> data(parts, n);
    if (c_->startWrite(data, pending_, false, err)) {
      // The rest waits for the socket; it stays in head_ and out.
      if (data.data() != pending_) std::copy(data.begin(), data.end(), pending_);
      // Tells Finish that these pieces are all that is left to send.
      pending_count_ = data.size();
      return false;
    }
    progress_ = Progress::kHeadSent;
    c_->out().clear();
    if (err) {
      failed_ = err;
      return true;
    }
  }
  err = Error();
  closeIfShort();
  return true;
}

async::Task<Error> H1Writer::Finish() {
  // Carries on where FinishNow stopped. The pieces point into head_ and out(), so the buffer is
  // cleared after the write and not before.
  if (pending_count_ > 0) {
    const std::size_t n = pending_count_;
    pending_count_ = 0;
    Error err = co_await c_->writeRest(std::span<const std::span<const char>>(pending_, n));
    progress_ = Progress::kHeadSent;
    c_->out().clear();
    if (err) {
      failed_ = err;
      co_return err;
    }
    closeIfShort();
    co_return Error();
  }
  if (hijacked_ || aborted_) co_return Error();
  if (failed_) co_return failed_;
  defaultStatus();
  if (!Committed()) {
    commit(true, {});
    co_return co_await send({});
  }
  if (chunked_) {
    std::string tail;
    if (!c_->out().empty()) {
      appendHex(tail, c_->out().size());
      tail += kCRLF;
    }
    // The last chunk also closes the buffered one. With "hello" in the buffer the wire gets
    // "5\r\n", "hello", "\r\n0\r\n", the trailers and an empty line.
    std::string end = c_->out().empty() ? "0\r\n" : "\r\n0\r\n";
    appendTrailers(end);
    end += kCRLF;
    std::span<const char> parts[4];
    std::size_t n = 0;
    if (progress_ != Progress::kHeadSent) parts[n++] = asSpan(head_);
    if (!tail.empty()) parts[n++] = asSpan(tail);
    if (!c_->out().empty()) parts[n++] = asSpan(c_->out());
    parts[n++] = asSpan(end);
    Error err = co_await c_->writeConn(std::span<const std::span<const char>>(parts, n));
    progress_ = Progress::kHeadSent;
    c_->out().clear();
    co_return err;
  }
  Error err = co_await send({});
  if (!err) closeIfShort();
  co_return err;
}

// Reads the values when the response ends, so a handler can set them after writing the body.
// Fields with an invalid name or value are left out.
void H1Writer::appendTrailers(std::string& out) {
  // The names announced in "Trailer" and "Trailer:"-prefixed fields.
  for (std::string_view declared : header_.Values("Trailer")) {
    for (std::string_view name : SplitList(declared)) {
      std::string canon = CanonicalHeaderKey(name);
      for (std::string_view v : header_.Values(canon)) {
        if (!ValidHeaderFieldName(canon) || !ValidHeaderFieldValue(v)) continue;
        out += canon;
        out += ": "sv;
        out += v;
        out += kCRLF;
      }
    }
  }
  for (const auto& f : header_.Fields()) {
    if (f.placeholder || f.name.size() <= kTrailerPrefix.size() ||
        f.name.compare(0, kTrailerPrefix.size(), kTrailerPrefix) != 0)
      continue;
    // The prefix is a marker inside the header; the client sees just the name after it.
    std::string canon = CanonicalHeaderKey(std::string_view(f.name).substr(kTrailerPrefix.size()));
    if (!ValidHeaderFieldName(canon) || !ValidHeaderFieldValue(f.value)) continue;
    out += canon;
    out += ": "sv;
    out += f.value;
    out += kCRLF;
  }
}

Result<int64_t> H1Writer::bufferSmallFile(FileSection& file) {
  Result<std::size_t> got = readSmallFile(file);
  if (!got.ok()) {
    // Callers have committed the head with its length by now, so a failed read cannot be made
    // good, and later writes must refuse.
    failed_ = got.error();
    return got.error();
  }
  written_ += static_cast<int64_t>(*got);
  return static_cast<int64_t>(*got);
}

// Appends the rest of the file to the write buffer; both callers have checked that it fits.
// Advances the file after complete success alone.
Result<std::size_t> H1Writer::readSmallFile(FileSection& file) {
  std::string& out = c_->out();
  if (out.capacity() < kWriteBufferSize) AcquireWriteBuffer(out);
  const std::size_t at = out.size();
  const auto want = static_cast<std::size_t>(file.Remaining());
  if (const std::span<const char> held = file.Memory(); held.size() >= want) {
    out.append(held.data(), want);
    file.Advance(static_cast<int64_t>(want));
    return want;
  }
  out.resize(at + want);
  std::size_t got = 0;
  while (got < want) {
    // Reads at an explicit offset straight into the buffer, without using or moving the
    // descriptor's own position.
    const ssize_t n = ::pread(file.Fd(), out.data() + at + got, want - got, static_cast<off_t>(file.Offset() + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Drops a partial read, so the buffer is again as it was before the call.
    out.resize(at);
    if (n == 0) return ErrUnexpectedEOF();  // the file shrank
    return SysErrorFromErrno("read");
  }
  file.Advance(static_cast<int64_t>(got));
  return got;
}

// Sends the file's remaining bytes from descriptor to socket. copied grows with each piece, so the
// caller knows after an error how much went out.
async::Task<Error> H1Writer::sendFile(FileSection& file, int64_t& copied) {
  auto* waiter = c_->waiter_;
  const int sock = c_->conn_ ? c_->conn_->NativeHandle() : -1;
  while (file.Remaining() > 0) {
    if (c_->timed_out_) co_return ErrIOTimeout();
    // A local copy, because sendfile writes the new position back into it; the file keeps its own
    // through Advance.
    off_t off = static_cast<off_t>(file.Offset());
    // At most 1 GiB per call; the loop takes care of longer files.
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
    // A handler's write deadline ends the wait like the server's own: a
    // file cut off midway leaves the stream unframed, so the connection goes.
    const H1Conn::TimePoint soft = c_->x_->soft_write_;
    if (soft != H1Conn::kNever && async::CoarseNow() >= soft) {
      if (c_->conn_) c_->conn_->Close();
      co_return ErrIOTimeout();
    }
    c_->writing_ = true;
    // While waiting, the earlier of the request's own write deadline and the handler's applies.
    c_->write_fatal_ = std::min(c_->x_->req_write_deadline_, soft);
    Error err = co_await waiter->WaitWritable();
    c_->writing_ = false;
    if (err) co_return c_->timed_out_ ? ErrIOTimeout() : err;
  }
  co_return Error();
}

namespace {
// A held file of 2048 bytes goes out from where it lies, one of 2047 is copied into the write
// buffer.
constexpr int64_t kHeldSendMin = 2 * 1024;
// From this many bytes of file on, a response is corked while it is sent:
// below it the file leaves in a few writes that fill their segments anyway.
constexpr int64_t kCorkMin = 256 * 1024;
}  // namespace

void H1Writer::cork(bool on) {
  // Remembering the state makes repeated calls free, so Reset, Flush, FinishNow and Hijack can
  // switch the cork off without asking.
  if (corked_ == on) return;
  corked_ = on;
  const int sock = c_->conn_ ? c_->conn_->NativeHandle() : -1;
  const int v = on ? 1 : 0;
  // Only speed hangs on it: a socket that refuses (not TCP) sends as before.
  if (sock >= 0) (void)::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// Handles a file that fits the write buffer under a declared length, without waiting. nullopt is
// returned before anything is committed here, so ReadFrom can start over with the same source.
std::optional<Result<int64_t>> H1Writer::ReadFromNow(Reader& src) {
  auto* file = CachedCast<FileSection>(&src);
  if (!file || hijacked_ || failed_ || head_request_ || !bodyAllowed()) return std::nullopt;
  defaultStatus();
  if (!Committed() && written_ == 0) learnDeclaredLength();
  const int64_t n = file->Remaining();
  if (declared_len_ < 0 || chunked_ || written_ + n > declared_len_ || n < 0 ||
      c_->out().size() + static_cast<std::size_t>(n) > kWriteBufferSize ||
      (!Committed() && header_.HasToken("Transfer-Encoding", "chunked")))
    return std::nullopt;
  // Bytes a cache holds, past a couple of kilobytes, go out from where they
  // are, with the head: copying them into the write buffer costs more.
  if (n >= kHeldSendMin && file->Memory().size() >= static_cast<std::size_t>(n)) {
    if (!c_->waiter_ || !c_->conn_ || c_->conn_->NativeHandle() < 0) return std::nullopt;
    if (!Committed()) commit(false, {});
    return sendHeldNow(*file);
  }
  if (!Committed()) commit(false, {});
  return bufferSmallFile(*file);
}

Result<int64_t> H1Writer::sendHeldNow(FileSection& file) {
  const auto n = static_cast<std::size_t>(file.Remaining());
  Error err;
  if (const std::size_t rest = startHeld(file.Memory().first(n), err)) {
    // What the socket did not take is kept in the write buffer (the held
    // bytes live only as long as this call), for the finish to send; it
    // fits there but for the head.
    std::string unsent;
    // Copied before sent clears the buffer, because the pieces may point into it. An unsent part
    // of the head then travels at the front of the buffer as plain bytes, which works because no
    // chunked response gets here.
    for (std::size_t i = 0; i < rest; ++i) unsent.append(pending_[i].data(), pending_[i].size());
    sent(err);
    c_->out().append(unsent);
  }
  if (err) return err;
  file.Advance(static_cast<int64_t>(n));
  written_ += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// Tries the cheapest way first: bytes in memory, then a small file through the buffer, then
// sendfile. Other sources, a HEAD request or a body without a declared length go through the
// copying loop at the end.
async::Task<Result<int64_t>> H1Writer::ReadFrom(Reader& src) {
  if (hijacked_) co_return ErrHijacked();
  if (failed_) co_return failed_;
  defaultStatus();
  int64_t copied = 0;
  auto* file = CachedCast<FileSection>(&src);
  if (file && !head_request_ && bodyAllowed() && c_->waiter_ && c_->conn_ && c_->conn_->NativeHandle() >= 0) {
    if (!Committed() && written_ == 0) learnDeclaredLength();
    if (declared_len_ >= 0 && !chunked_ &&
        (Committed() || !header_.HasToken("Transfer-Encoding", "chunked"))) {
      // Refused before this call commits or sends anything, so a file that is too long does not
      // leave a cut-off body.
      if (written_ + file->Remaining() > declared_len_) co_return ErrContentLength();
      if (!Committed()) commit(false, {});
      const std::span<const char> held = file->Memory();
      if (!chunked_ && !held.empty() && held.size() >= static_cast<std::size_t>(file->Remaining())) {
        // Bytes already in memory go out with the head straight from there:
        // no copy, one system call. They live only as long as this call, so
        // an unsent rest is waited for here.
        Error err;
        if (const std::size_t rest = startHeld(held.first(static_cast<std::size_t>(file->Remaining())), err)) {
          err = co_await c_->writeRest(std::span<const std::span<const char>>(pending_, rest));
          sent(err);
        }
        if (err) co_return err;
        const int64_t n = file->Remaining();
        file->Advance(n);
        written_ += n;
        co_return n;
      }
      if (!chunked_ && c_->out().size() + file->Remaining() <= kWriteBufferSize) {
        // A small file goes out with the head in one write: a read costs
        // less than sendfile, and the answer leaves in one segment.
        co_return bufferSmallFile(*file);
      }
      if (!chunked_) {
        if (declared_len_ - written_ >= kCorkMin) cork(true);
        // The head and buffered bytes have to leave first, as sendFile writes to the socket
        // directly and would overtake them.
        if (Error err = co_await send({}, file->Remaining() > 0)) co_return err;
        const int64_t before = written_;
        Error err = co_await sendFile(*file, copied);
        written_ = before + copied;
        // The cork stays on while declared bytes are still missing, so a following write can fill
        // the last segment.
        if (err || written_ >= declared_len_) cork(false);
        if (err) {
          failed_ = err;
          co_return err;
        }
        co_return copied;
      }
    }
  }
  std::string buf(32 * 1024, '\0');
  for (;;) {
    Result<std::size_t> n = co_await src.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) co_return copied;
      co_return n.error();
    }
    // Write does the counting and the length checks, so written_ is not touched here.
    if (Error err = co_await Write(std::span<const char>(buf.data(), *n))) co_return err;
    copied += static_cast<int64_t>(*n);
  }
}

// Hands the connection to the handler, along with bytes read but not used and bytes prepared but
// not sent. The background read has to be over first, as it works on the same connection.
async::Task<Result<lib::http::Hijacked>> H1Writer::Hijack() {
  if (hijacked_) co_return ErrHijacked();
  if (!c_->conn_) co_return ErrHijacked();
  co_await c_->waitBackgroundRead();
  lib::http::Hijacked h;
  if (statusSet() && !Committed()) commit(false, {});
  if (progress_ == Progress::kCommitted) h.buffered_out = head_;
  if (!c_->out().empty()) {
    // If chunked framing was already chosen, the buffered bytes still need their size line and
    // line end.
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
  h.buffered_in = c_->in().Take();
  // Has to come before conn_ is moved away below, since cork finds the socket through it.
  cork(false);
  hijacked_ = true;
  c_->setState(ConnState::kHijacked);
  // Its new owner's reads need not have deadlines.
  c_->conn_->EnableDrainHints(/*all_reads=*/false);
  h.conn = std::move(c_->conn_);
  c_->server_->UntrackConn(c_);
  co_return h;
}

Error H1Writer::SetReadDeadline(Deadline t) {
  // A default Deadline means none. A timer armed earlier is left alone; kNever is what takes the
  // deadline away.
  c_->x_->soft_read_ = t == Deadline{} ? H1Conn::kNever : t;
  if (t != Deadline{}) c_->armSoftTimer(t);
  return {};
}

Error H1Writer::SetWriteDeadline(Deadline t) {
  // sendFile looks at this value again before each wait, so a change also affects a file already
  // on its way.
  c_->x_->soft_write_ = t == Deadline{} ? H1Conn::kNever : t;
  if (t != Deadline{}) c_->armSoftTimer(t);
  return {};
}

void H1Writer::Abort() {
  // Makes FinishNow and Finish return without sending more. The client sees the connection close
  // and not a body that looks complete.
  aborted_ = true;
  if (c_->conn_) c_->conn_->Close();
}

}  // namespace ferni::lib::http::detail
