#include "lib/http/h2/h2_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/base/format.h"
#include "lib/base/same_bytes.h"
#include "lib/base/strings.h"
#include "lib/http/buffers.h"
#include "lib/http/decimal.h"
#include "lib/http/errors.h"
#include "lib/http/h2/h2_conn.h"
#include "lib/http/h2/h2_field_names.h"
#include "lib/http/h2/h2_request_head.h"
#include "lib/http/sniff.h"
#include "lib/http/status.h"

namespace ferni::lib::http::detail {

namespace {

const Error& errStreamClosed() {
  static const Error err = Error::Lasting("http2: stream closed");
  return err;
}

bool hasTrailerPrefix(std::string_view name) {
  return name.size() > kTrailerPrefix.size() && name.substr(0, kTrailerPrefix.size()) == kTrailerPrefix;
}

// Trailer, or a field that names a trailer. Both kinds of name begin with a
// 'T': most fields are passed at once.
bool isTrailerField(std::string_view name) {
  return !name.empty() && name[0] == 'T' && (name == "Trailer" || hasTrailerPrefix(name));
}

// Fields that describe an HTTP/1 connection; HTTP/2 forbids them.
bool connectionSpecific(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" ||
         name == "Transfer-Encoding" || name == "Upgrade";
}

// Which of the fields a head adds when the handler set none it found.
struct FieldsSeen {
  bool date = false;
  bool content_type = false;
  bool trailers = false;  // a Trailer field or a field named for a trailer
};

// The fields of h that may go out in a head (not trailers, not ours).
FieldsSeen appendFields(const Header& h, std::vector<H2Field>& out, bool final_status) {
  FieldsSeen seen;
  out.reserve(out.size() + h.Fields().size());
  for (const Header::Field& f : h.Fields()) {
    const std::string_view known = KnownH2FieldName(f.name);
    if (known == "date" || (known.empty() && EqualFoldASCII(f.name, "Date"))) seen.date = true;
    if (known == "content-type" || (known.empty() && EqualFoldASCII(f.name, "Content-Type"))) seen.content_type = true;
    if (isTrailerField(f.name)) seen.trailers = true;
    if (f.placeholder) continue;
    if (!known.empty()) {
      if (final_status && known == "content-length") continue;
      if (f.checked || ValidHeaderFieldValue(f.value)) out.push_back({known, f.value});
      continue;
    }
    if (connectionSpecific(f.name) || hasTrailerPrefix(f.name)) continue;
    if (!f.checked && (!ValidHeaderFieldName(f.name) || !ValidHeaderFieldValue(f.value))) continue;
    out.push_back({f.name, f.value, true});
  }
  return seen;
}

// Reads n bytes of a file section into dst and moves the section past them.
Error readSection(FileSection& file, char* dst, std::size_t n) {
  // Small cached files are held in memory: no read of the file then.
  if (const std::span<const char> held = file.Memory(); held.size() >= n) {
    std::memcpy(dst, held.data(), n);
    file.Advance(static_cast<int64_t>(n));
    return {};
  }
  while (n > 0) {
    const ssize_t got = ::pread(file.Fd(), dst, n, file.Offset());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? SysErrorFromErrno("read") : ErrUnexpectedEOF();
    file.Advance(got);
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// Removes a waiting stream from the connection's list however the wait ends.
struct WriteWaiterGuard {
  H2Stream& s;
  explicit WriteWaiterGuard(H2Stream& st) : s(st) { s.conn.AddWriteWaiter(s); }
  ~WriteWaiterGuard() { s.conn.RemoveWriteWaiter(s); }
};

}  // namespace

// ---------------------------------------------------------------------------
// H2Stream

namespace {
// Fields of a typical request and response head.
constexpr std::size_t kTypicalFields = 12;
// The write buffer grows as writes come: a small response must not cost a
// buffer of the full size (and the allocator's slow path for it) per stream.
constexpr std::size_t kOutFirst = 256;
}  // namespace

H2Stream::H2Stream(H2Conn& c, int32_t stream_id, bool is_pushed)
    : conn(c), id(stream_id), pushed(is_pushed), body(*this), writer(*this), out(kOutFirst, kWriteBufferSize) {
  req.header.Reserve(kTypicalFields);
  writer.Header().Reserve(kTypicalFields);
}

H2Stream::~H2Stream() = default;

void H2Stream::OnField(std::string_view name, std::string_view value, int static_name, uint8_t pseudo) {
  head_bytes += name.size() + value.size() + kH2FieldOverhead;
  if (head_bytes > conn.HeaderLimit()) {
    // Decoding goes on (the compression state depends on it) but nothing
    // more is kept.
    if (!head_done) refuse_status = kStatusRequestHeaderFieldsTooLarge;
    return;
  }
  if (head_done) {
    if (!name.empty() && name[0] != ':') req.trailer.AddCanonical(CanonicalHeaderKey(name), std::string(value));
    return;
  }
  if (refuse_status) return;
  if (pseudo) {
    if (pseudo == kH2Method) {
      req.method.assign(value);
    } else if (pseudo == kH2Path) {
      req.request_uri.assign(value);
    } else if (pseudo == kH2Authority) {
      req.host.assign(value);
    } else if (pseudo == kH2Protocol) {
      req.header.AddCanonical(":protocol", std::string(value));  // extended CONNECT
    }
    return;
  }
  if (++head_fields > conn.HeaderCountLimit()) {
    refuse_status = kStatusRequestHeaderFieldsTooLarge;
    return;
  }
  // Cookies may come split into several fields; they are one field again
  // for handlers.
  if (name == "cookie") {
    if (!cookie.empty()) cookie += "; ";
    cookie.append(value);
    return;
  }
  // Most names are common ones, whose canonical form is at hand.
  const std::string_view known =
      static_name > 0 ? StaticTableCanonicalName(static_name) : KnownCanonicalFieldName(name);
  req.header.AddCanonical(known.empty() ? CanonicalHeaderKey(name) : std::string(known), std::string(value));
}

int H2Stream::OnHeadDone(bool end_stream) {
  head_done = true;
  in_done = end_stream;
  if (refuse_status) return refuse_status;
  if (!cookie.empty()) req.header.AddCanonical("Cookie", std::move(cookie));
  std::string().swap(cookie);
  conn.FillRequest(req);
  if (req.host.empty()) req.host.assign(req.header.Get("Host"));
  req.header.Del("Host");
  if (req.method == "CONNECT" && !req.header.Has(":protocol")) {
    req.url = URL();
    req.url.host = req.host;
    req.request_uri = req.host;
  } else if (req.request_uri == "*") {
    if (req.method != "OPTIONS") return kStatusBadRequest;
    req.url = URL();
    req.url.path = "*";
  } else if (ParseRequestURIInto(req.request_uri, req.url)) {
    return kStatusBadRequest;
  }
  if (end_stream) {
    req.content_length = 0;
    req.body = NoBody();
  } else {
    int64_t length = -1;
    std::string_view declared = req.header.Get("Content-Length");
    req.content_length = !declared.empty() && ParseDecimal(declared, length) ? length : -1;
    req.body = BodyPtr(BodyPtr(), &body);  // lives as long as the stream
  }
  return 0;
}

void H2Stream::OnData(const uint8_t* data, std::size_t len) {
  if (handler_done || body_closed) {
    // Nobody will read it: give the window back at once.
    conn.Consume(*this, len);
    return;
  }
  if (in_off == in.size()) {
    in.clear();
    in_off = 0;
  } else if (in_off > in.size() / 2) {
    in.erase(0, in_off);
    in_off = 0;
  }
  in.append(reinterpret_cast<const char*>(data), len);
  read_wait.Wake();
}

void H2Stream::OnEndStream() {
  in_done = true;
  read_wait.Wake();
}

void H2Stream::OnClose(uint32_t error_code) {
  if (closed) return;
  closed = true;
  close_code = error_code;
  DropHeld();
  borrowed = {};
  file = nullptr;
  CancelCtx();
  read_wait.Wake();
  write_wait.Wake();
}

void H2Stream::SettleHeld() {
  if (held.empty()) return;
  out.Append(held.data(), held.size());
  DropHeld();
}

bool H2Stream::TakeOut(char* dst, std::size_t n) {
  const std::size_t own = std::min(n, out.Size() - out_off);
  if (own > 0) std::memcpy(dst, out.Data() + out_off, own);
  dst += own;
  out_off += own;
  n -= own;
  if (out_off == out.Size()) {
    out.Clear();
    out_off = 0;
  }
  if (const std::size_t kept = std::min(n, held.size()); kept > 0) {
    std::memcpy(dst, held.data(), kept);
    dst += kept;
    n -= kept;
    held = held.subspan(kept);
    if (held.empty()) held_by.reset();
  }
  const std::size_t lent = std::min(n, borrowed.size());
  if (lent > 0) {
    std::memcpy(dst, borrowed.data(), lent);
    dst += lent;
    borrowed = borrowed.subspan(lent);
    n -= lent;
  }
  if (n > 0) {
    if (Error err = readSection(*file, dst, n)) {
      // The file shrank or cannot be read: the response cannot be completed.
      out_err = std::move(err);
      reset_sent = true;
      file = nullptr;
      CancelCtx();
      write_wait.Wake();
      return false;
    }
  }
  if (file && file->Remaining() == 0) file = nullptr;
  if (OutAvailable() == 0) write_wait.Wake();
  return true;
}

async::Ctx H2Stream::MakeRequestCtx() {
  auto [ctx, cancel] = async::WithCancel(conn.ConnCtx());
  ctx_cancel = std::move(cancel);
  ctx_made = true;
  if (closed || reset_sent) ctx_cancel();
  return ctx;
}

void H2Stream::CancelCtx() {
  if (ctx_made) ctx_cancel();
}

void H2Stream::HandlerReturned() {
  handler_done = true;
  req.SetContext(async::Ctx());
  CancelCtx();
  const std::size_t unread = in.size() - in_off;
  if (unread > 0) conn.Consume(*this, unread);
  std::string().swap(in);
  in_off = 0;
}

// ---------------------------------------------------------------------------
// H2Body

async::Task<Result<std::size_t>> H2Body::Read(std::span<char> buf) {
  H2Stream& s = s_;
  if (s.body_closed || s.handler_done) co_return ErrBodyReadAfterClose();
  if (buf.empty()) co_return std::size_t{0};
  // A client that waits for "100 Continue" gets it when the body is wanted.
  if (s.in.size() == s.in_off && !s.in_done && !s.writer.committed_ && !s.writer.continue_sent_ &&
      s.req.ExpectsContinue())
    (void)co_await s.writer.WriteHeader(kStatusContinue);
  for (;;) {
    if (s.in.size() > s.in_off) {
      const std::size_t n = TakeQueued(s.in, s.in_off, buf);
      // The client may send as much again.
      s.conn.Consume(s, n);
      co_return n;
    }
    if (s.in_done) co_return ErrEOF();
    if (s.closed || s.reset_sent) co_return errStreamClosed();
    const TimePoint deadline = std::min(s.read_fatal, s.read_deadline);
    if (async::Clock::now() >= deadline) co_return ErrIOTimeout();
    co_await s.read_wait.Until(s.conn.Executor(), deadline);
    if (s.body_closed || s.handler_done) co_return ErrBodyReadAfterClose();
  }
}

Error H2Body::Close() {
  H2Stream& s = s_;
  if (s.body_closed) return {};
  s.body_closed = true;
  const std::size_t unread = s.in.size() - s.in_off;
  if (unread > 0) s.conn.Consume(s, unread);
  std::string().swap(s.in);
  s.in_off = 0;
  return {};
}

// ---------------------------------------------------------------------------
// H2Writer

bool H2Writer::headRequest() const { return std::string_view(s_.req.method) == "HEAD"; }

bool H2Writer::hasTrailers() const {
  if (no_trailers_) return false;
  for (const Header::Field& f : header_.Fields())
    if (isTrailerField(f.name)) return true;
  return false;
}

async::Task<Error> H2Writer::WriteHeader(int code) { co_return *WriteHeaderNow(code); }

std::optional<Error> H2Writer::WriteHeaderNow(int code) {
  if (code < 100 || code > 999) return InvalidStatusError(code);
  if (body_.StatusWritten()) return Error();
  if (code >= 200) {
    body_.SetStatus(code);
    return Error();
  }
  if (code == kStatusSwitchingProtocols) return Error("http2: status 101 is not allowed");
  if (code == kStatusContinue) {
    if (continue_sent_) return Error();
    continue_sent_ = true;
  }
  if (s_.closed || s_.reset_sent) return errStreamClosed();
  // An interim head only joins the connection's queue.
  char status[4];
  std::to_chars(status, status + 3, code);
  std::vector<H2Field> fields{{":status", std::string_view(status, 3)}};
  appendFields(header_, fields, false);
  s_.conn.SubmitInterim(s_, fields);
  return Error();
}

Error H2Writer::commit(bool final, std::string_view more) {
  committed_ = true;
  if (s_.closed || s_.reset_sent) return errStreamClosed();
  body_.LearnAtCommit(header_);
  const bool body = body_.BodyAllowed();
  const bool head_request = headRequest();
  if (repeatHead(final, body, head_request)) return {};

  char status[4];
  std::to_chars(status, status + 3, body_.Status());
  H2Conn::HeadScratch& scratch = s_.conn.Scratch();
  std::vector<H2Field>& fields = scratch.fields;
  fields.clear();
  fields.push_back({":status", std::string_view(status, 3)});
  const FieldsSeen seen = appendFields(header_, fields, true);
  const bool trailers = !no_trailers_ && seen.trailers;
  // The handler has returned: its fields no longer change.
  if (final && !trailers) no_trailers_ = true;
  std::string& date = scratch.date;
  date.clear();
  if (!seen.date) {
    AppendDateLine(date);  // "Date: ...\r\n"
    fields.push_back({"date", std::string_view(date).substr(6, date.size() - 8)});
  }
  std::string sniffed;
  if (body && !seen.content_type && body_.Written() > 0) {
    s_.SettleHeld();
    std::string_view sample(s_.out.Data() + s_.out_off, s_.out.Size() - s_.out_off);
    if (sample.size() < kSniffLen && !more.empty()) {
      sniffed.assign(sample);
      sniffed.append(more.substr(0, kSniffLen - sample.size()));
      sample = sniffed;
    }
    sniffed.assign(DetectContentType(sample));
    fields.push_back({"content-type", sniffed});
  }
  char length[24];
  std::size_t length_size = 0;
  const int64_t send_length = body_.LengthToSend(final, trailers, head_request);
  if (send_length >= 0) {
    length_size = static_cast<std::size_t>(std::to_chars(length, length + sizeof length, send_length).ptr - length);
    fields.push_back({"content-length", std::string_view(length, length_size)});
  }

  // A response complete with its head ends the stream with it.
  const bool data = !(final && s_.OutAvailable() == 0 && !trailers);
  const uint64_t kept = s_.conn.SubmitResponse(s_, fields, !data);

  // (A sniffed type depends on the body: such a head is not repeated.)
  scratch.head = sniffed.empty() ? kept : 0;
  if (scratch.head == 0) return {};
  const auto& from = header_.Fields();
  scratch.sources.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    scratch.sources[i].name.assign(from[i].name);
    scratch.sources[i].value.assign(from[i].value);
    scratch.sources[i].placeholder = from[i].placeholder;
  }
  scratch.source_date.assign(date);
  scratch.status = body_.Status();
  scratch.length = send_length;
  scratch.has_date = seen.date;
  scratch.has_content_type = seen.content_type;
  scratch.has_trailers = seen.trailers;
  return {};
}

bool H2Writer::repeatHead(bool final, bool body, bool head_request) {
  H2Conn::HeadScratch& k = s_.conn.Scratch();
  if (!s_.conn.CanRepeatHead(k.head) || body_.Status() != k.status) return false;
  const auto& fields = header_.Fields();
  if (fields.size() != k.sources.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Header::Field& f = fields[i];
    const H2Conn::HeadScratch::Source& was = k.sources[i];
    if (f.placeholder != was.placeholder || !SameText(f.name, was.name) || !SameText(f.value, was.value)) return false;
  }
  // The same fields: the same Date and Content-Type found, the same
  // trailers announced. A type to sniff would come from this body.
  if (body && !k.has_content_type && body_.Written() > 0) return false;
  if (!k.has_date) {
    k.date_now.clear();
    AppendDateLine(k.date_now);
    if (k.date_now != k.source_date) return false;
  }
  const bool trailers = !no_trailers_ && k.has_trailers;
  if (body_.LengthToSend(final, trailers, head_request) != k.length) return false;
  if (final && !trailers) no_trailers_ = true;
  const bool data = !(final && s_.OutAvailable() == 0 && !trailers);
  s_.conn.SubmitRepeatedResponse(s_, !data);
  return true;
}

void H2Writer::CollectTrailers(std::vector<H2Field>& out, std::vector<std::string>& store) const {
  if (!hasTrailers()) return;
  std::vector<std::pair<std::string, std::string_view>> found;
  for (std::string_view declared : header_.Values("Trailer"))
    for (std::string_view name : SplitList(declared)) {
      std::string canon = CanonicalHeaderKey(name);
      for (std::string_view v : header_.Values(canon)) found.emplace_back(canon, v);
    }
  for (const Header::Field& f : header_.Fields())
    if (!f.placeholder && hasTrailerPrefix(f.name))
      found.emplace_back(CanonicalHeaderKey(std::string_view(f.name).substr(kTrailerPrefix.size())), f.value);
  store.clear();
  store.reserve(found.size());  // the views into it stay put
  for (auto& [name, value] : found) {
    if (connectionSpecific(name) || !ValidHeaderFieldName(name) || !ValidHeaderFieldValue(value)) continue;
    store.push_back(std::move(name));
    out.push_back({store.back(), value, true});
  }
}

template <class Pred>
async::Task<Error> H2Writer::waitOutput(Pred pred, bool until_written) {
  while (!pred()) {
    if (s_.closed || s_.reset_sent) co_return errStreamClosed();
    const TimePoint deadline = std::min(s_.write_fatal, s_.write_deadline);
    if (async::Clock::now() >= deadline) {
      s_.conn.Reset(s_, h2::kInternalError);
      co_return ErrIOTimeout();
    }
    if (until_written) {
      WriteWaiterGuard guard(s_);
      co_await s_.write_wait.Until(s_.conn.Executor(), deadline);
    } else {
      co_await s_.write_wait.Until(s_.conn.Executor(), deadline);
    }
  }
  co_return Error();
}

Error H2Writer::admitBody(int64_t n, bool& send) {
  send = false;
  if (s_.closed || s_.reset_sent) return errStreamClosed();
  Error err = body_.Admit(n, header_, committed_, headRequest(), std::min(s_.write_fatal, s_.write_deadline),
                          send);
  if (err && Is(err, ErrIOTimeout())) s_.conn.Reset(s_, h2::kInternalError);
  return err;
}

std::optional<Error> H2Writer::WriteNow(std::span<const char> data) {
  if (s_.OutAvailable() + data.size() > kWriteBufferSize) return std::nullopt;
  bool send = false;
  if (Error err = admitBody(static_cast<int64_t>(data.size()), send)) return err;
  if (send) {
    s_.SettleHeld();
    s_.out.Append(data.data(), data.size());
  }
  return Error();
}

async::Task<Error> H2Writer::Write(std::span<const char> data) {
  // Small writes gather in the stream's buffer; a large one is sent from
  // the caller's own bytes, which stay put until the session has taken them.
  if (std::optional<Error> now = WriteNow(data)) co_return std::move(*now);
  bool send = false;
  if (Error err = admitBody(static_cast<int64_t>(data.size()), send)) co_return err;
  if (!send) co_return Error();
  if (!committed_)
    if (Error err = commit(false, std::string_view(data.data(), data.size()))) co_return err;
  s_.borrowed = data;
  s_.conn.Kick(s_);
  Error err = co_await waitOutput([this] { return s_.borrowed.empty(); }, false);
  s_.borrowed = {};
  co_return err;
}

std::optional<Result<int64_t>> H2Writer::ReadFromNow(Reader& src) {
  auto* file = CachedCast<FileSection>(&src);
  if (!file || (!committed_ && !header_.Has("Content-Type"))) return std::nullopt;
  const int64_t n = std::max<int64_t>(file->Remaining(), 0);
  if (s_.OutAvailable() + static_cast<std::size_t>(n) > kWriteBufferSize) return std::nullopt;
  bool send = false;
  if (Error err = admitBody(n, send)) return err;
  if (!send) return n;
  // Bytes a cache keeps are sent from there when nothing is to follow them
  // yet: the stream takes a share in them instead of a copy.
  if (const std::span<const char> memory = file->Memory();
      s_.held.empty() && n > 0 && memory.size() >= static_cast<std::size_t>(n)) {
    if (fs::ContentsHold hold = file->HoldMemory()) {
      s_.held = memory.first(static_cast<std::size_t>(n));
      s_.held_by = std::move(hold);
      file->Advance(n);
      if (committed_) s_.conn.Kick(s_);
      return n;
    }
  }
  s_.SettleHeld();
  const std::size_t at = s_.out.Size();
  if (Error err = readSection(*file, s_.out.Extend(static_cast<std::size_t>(n)), static_cast<std::size_t>(n))) {
    s_.out.Truncate(at);
    s_.conn.Reset(s_, h2::kInternalError);
    return err;
  }
  if (committed_) s_.conn.Kick(s_);
  return n;
}

async::Task<Result<int64_t>> H2Writer::ReadFrom(Reader& src) {
  // A small section is read into the stream's queue at once: the handler
  // goes on without waiting for the session to take it, and a response
  // still uncommitted goes out with its head when the handler returns.
  if (std::optional<Result<int64_t>> now = ReadFromNow(src)) co_return std::move(*now);
  auto* file = CachedCast<FileSection>(&src);
  // Without a type the head waits for bytes to sniff: those go the long way.
  if (!file || (!committed_ && !header_.Has("Content-Type"))) co_return co_await copyFrom(src);
  const int64_t n = std::max<int64_t>(file->Remaining(), 0);
  bool send = false;
  if (Error err = admitBody(n, send)) co_return err;
  if (!send) co_return n;
  if (!committed_)
    if (Error err = commit(false, {})) co_return err;
  // The section lives in the caller's frame: wait until the session has
  // read all of it.
  s_.file = file;
  s_.conn.Kick(s_);
  Error err = co_await waitOutput([this] { return s_.file == nullptr; }, false);
  s_.file = nullptr;
  if (s_.out_err) co_return s_.out_err;
  if (err) co_return err;
  co_return n;
}

async::Task<Result<int64_t>> H2Writer::copyFrom(Reader& src) {
  constexpr std::size_t kChunk = 32 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t copied = 0;
  for (;;) {
    Result<std::size_t> n = co_await src.Read(std::span<char>(buf.get(), kChunk));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) co_return copied;
      co_return n.error();
    }
    if (Error err = co_await Write(std::span<const char>(buf.get(), *n))) co_return err;
    copied += static_cast<int64_t>(*n);
  }
}

async::Task<Error> H2Writer::Flush() {
  if (s_.closed || s_.reset_sent) co_return errStreamClosed();
  body_.DefaultStatus();
  if (!committed_)
    if (Error err = commit(false, {})) co_return err;
  s_.conn.Kick(s_);
  co_return co_await waitOutput(
      [this] { return s_.OutAvailable() == 0 && s_.conn.WrittenBatch() >= s_.last_batch; },
      true);
}

void H2Writer::Finish() {
  if (aborted_ || s_.closed || s_.reset_sent) return;
  if (body_.EndsShortAtFinish(header_, committed_, headRequest())) {
    // The body came short of its declared length: the client must not take
    // it for complete.
    s_.conn.Reset(s_, h2::kInternalError);
    return;
  }
  if (!committed_) {
    if (commit(true, {})) s_.conn.Reset(s_, h2::kInternalError);
    return;
  }
  s_.conn.Kick(s_);
}

void H2Writer::Refuse(int status) {
  s_.handler_done = true;
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  body_.SetStatus(status);
  const std::string text = Sprintf("%d %s", status, StatusText(status));
  s_.DropHeld();
  s_.out.Clear();
  s_.out.Append(text.data(), text.size());
  body_.SetWritten(static_cast<int64_t>(text.size()));
  if (commit(true, {})) s_.conn.Reset(s_, h2::kInternalError);
}

async::Task<Error> H2Writer::Push(std::string_view target, const PushOptions& options) {
  if (s_.pushed) co_return Error("http2: recursive push not allowed");
  if (Error err = s_.conn.CanPush()) co_return err;
  if (s_.closed || s_.reset_sent || s_.response_done) co_return errStreamClosed();
  const std::string method = options.method.empty() ? "GET" : options.method;
  if (method != "GET" && method != "HEAD") co_return Errorf("method %q must be GET or HEAD", method);

  std::string scheme, authority, path;
  if (target.starts_with("/")) {
    scheme = s_.conn.Tls() ? "https" : "http";
    authority = s_.req.host;
    path.assign(target);
  } else {
    auto u = ParseURL(target);
    if (!u.ok() || u->scheme.empty() || u->host.empty())
      co_return Errorf("target must be an absolute URL or an absolute path: %q", std::string(target));
    if (u->scheme != "http" && u->scheme != "https") co_return Errorf("unexpected push target scheme %q", u->scheme);
    scheme = u->scheme;
    authority = u->host;
    path = u->RequestURI();
  }
  auto url = ParseRequestURI(path);
  if (!url.ok()) co_return Errorf("invalid push target %q", std::string(target));
  for (const Header::Field& f : options.header.Fields()) {
    if (f.name == "Content-Length" || f.name == "Content-Encoding" || f.name == "Trailer" || f.name == "Te" ||
        f.name == "Expect" || f.name == "Host" || (!f.name.empty() && f.name[0] == ':'))
      co_return Errorf("promised request headers cannot include %q", f.name);
  }

  std::vector<H2Field> fields{{":method", method}, {":scheme", scheme}, {":authority", authority}, {":path", path}};
  appendFields(options.header, fields, false);
  auto p = std::make_shared<H2Stream>(s_.conn, 0, true);
  Request& r = p->req;
  r.method = method;
  r.url = std::move(*url);
  r.request_uri = path;
  r.host = authority;
  r.header = options.header;
  s_.conn.FillRequest(r);
  r.content_length = 0;
  r.body = NoBody();
  p->head_done = true;
  p->in_done = true;
  co_return s_.conn.Promise(s_, std::move(p), fields);
}

Error H2Writer::SetReadDeadline(Deadline t) {
  s_.read_deadline = t == Deadline{} ? kNoDeadline : t;
  s_.read_wait.Wake();  // a waiting read takes the new deadline
  return {};
}

Error H2Writer::SetWriteDeadline(Deadline t) {
  s_.write_deadline = t == Deadline{} ? kNoDeadline : t;
  s_.write_wait.Wake();
  return {};
}

void H2Writer::Abort() {
  aborted_ = true;
  s_.conn.Reset(s_, h2::kInternalError);
}

}  // namespace ferni::lib::http::detail
