#include "modules/fernihttp/response_recorder.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/net/conn.h"
#include "modules/fernihttp/counting_reader.h"

namespace ferni::fernihttp {

using lib::async::Task;

const lib::Error& ErrNotImplemented() {
  static const lib::Error e = lib::Error::Lasting("method not implemented");
  return e;
}

namespace {
// A recorder told to hold a body it was given nowhere to put: refuse rather
// than drop the bytes.
lib::Error errNoBuffer() { return lib::Error("response recorder: no buffer to hold the body"); }
}  // namespace

Task<lib::Error> ResponseWriterWrapper::Push(std::string_view target, const lib::http::PushOptions& options) {
  if (auto* p = lib::http::FindCapability<lib::http::Pusher>(*w_)) co_return co_await p->Push(target, options);
  co_return ErrNotImplemented();
}

// Not a coroutine: handing over to the wrapped writer's own ReadFrom costs no
// frame of ours on every response.
Task<lib::Result<int64_t>> ResponseWriterWrapper::ReadFrom(lib::http::Reader& src) {
  if (auto* rf = lib::http::FindCapability<lib::http::ReaderFrom>(*w_)) return rf->ReadFrom(src);
  return copyFrom(src);
}

std::optional<lib::Result<int64_t>> ResponseWriterWrapper::passReadFromNow(lib::http::Reader& src) {
  auto* rf = lib::http::FindCapability<lib::http::ReaderFrom>(*w_);
  if (rf == nullptr) return std::nullopt;
  return rf->ReadFromNow(src);
}

Task<lib::Result<int64_t>> ResponseWriterWrapper::copyFrom(lib::http::Reader& src) {
  constexpr size_t kPiece = 32 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  int64_t total = 0;
  for (;;) {
    lib::Result<size_t> n = co_await src.Read(std::span<char>(buf.get(), kPiece));
    if (!n.ok()) {
      if (lib::Is(n.error(), lib::ErrEOF())) co_return total;
      co_return n.error();
    }
    if (lib::Error err = co_await w_->Write(std::span<const char>(buf.get(), *n))) co_return err;
    total += int64_t(*n);
  }
}

// A hijacked connection that keeps counting for its recorder: reads into the
// recorder's read counter, writes into its size. Bytes the server had
// buffered for the client before the hijack (handed out with the connection,
// to be sent first) were counted when the handler wrote them, so the first
// that many bytes written are not counted again.
class HijackedConn final : public lib::net::Conn {
 public:
  HijackedConn(lib::net::ConnPtr conn, std::shared_ptr<ResponseRecorder::HijackLink> link, size_t uncounted)
      : conn_(std::move(conn)), link_(std::move(link)), uncounted_(uncounted) {}

  Task<lib::Result<size_t>> ReadSome(std::span<char> buf) override {
    lib::Result<size_t> n = co_await conn_->ReadSome(buf);
    if (n.ok() && link_->rr) link_->rr->updateReadSize(int64_t(*n));
    co_return n;
  }
  Task<lib::Error> Write(std::span<const std::span<const char>> data) override {
    size_t total = 0;
    for (std::span<const char> piece : data) total += piece.size();
    lib::Error err = co_await conn_->Write(data);
    if (!err) wrote(total);
    co_return err;
  }
  lib::Result<size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows) override {
    lib::Result<size_t> n = conn_->TryWrite(data, more_follows);
    if (n.ok()) wrote(*n);
    return n;
  }
  Task<lib::Error> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }
  // No raw socket: bytes sent around this layer would go uncounted.
  int NativeHandle() const override { return -1; }
  bool InputPending() const override { return conn_->InputPending(); }

 private:
  void wrote(size_t n) {
    const size_t skip = std::min(n, uncounted_);
    uncounted_ -= skip;
    if (link_->rr) link_->rr->size_ += int64_t(n - skip);
  }

  lib::net::ConnPtr conn_;
  std::shared_ptr<ResponseRecorder::HijackLink> link_;
  size_t uncounted_;
};

ResponseRecorder::ResponseRecorder(lib::http::ResponseWriter& w, std::string* buf, ShouldBufferFunc should_buffer)
    : ResponseWriterWrapper(w), buf_(buf), should_buffer_(std::move(should_buffer)) {}

ResponseRecorder::~ResponseRecorder() {
  if (link_) link_->rr = nullptr;
}

Task<lib::Error> ResponseRecorder::WriteHeader(int status_code) {
  if (wrote_header_) co_return lib::Error{};
  status_ = status_code;
  stream_ = !should_buffer_ || !should_buffer_(status_code, w_->Header());
  const bool informational = status_code >= 100 && status_code < 200;
  if (!informational) wrote_header_ = true;
  if (stream_ || informational) co_return co_await w_->WriteHeader(status_code);
  co_return lib::Error{};
}

// Our writers take all bytes or fail without saying how many went out, so
// a write counts once it succeeded: the size never claims bytes that may not
// have reached the client.
Task<lib::Error> ResponseRecorder::Write(std::span<const char> data) {
  if (!wrote_header_) co_await WriteHeader(200);  // a refused status shows in the write
  // A held body takes the bytes itself; a streamed one waits only when the
  // writer inside has to.
  if (std::optional<lib::Error> now = WriteNow(data)) co_return std::move(*now);
  if (lib::Error err = co_await w_->Write(data)) co_return err;
  size_ += int64_t(data.size());
  co_return lib::Error{};
}

std::optional<lib::Error> ResponseRecorder::WriteNow(std::span<const char> data) {
  if (!wrote_header_) return std::nullopt;
  if (stream_) {
    std::optional<lib::Error> err = passWriteNow(data);
    if (!err || *err) return err;
  } else {
    if (!buf_) return errNoBuffer();
    if (data.size() > buffer_limit_ - std::min(buffer_limit_, buf_->size())) return bufferFull();
    buf_->append(data.data(), data.size());
  }
  size_ += int64_t(data.size());
  return lib::Error{};
}

std::optional<lib::Result<int64_t>> ResponseRecorder::ReadFromNow(lib::http::Reader& src) {
  if (!wrote_header_ || !stream_) return std::nullopt;
  CountingReader counted(src, -1);
  std::optional<lib::Result<int64_t>> n = passReadFromNow(counted.reader());
  if (n) size_ += n->ok() ? **n : counted.count();
  return n;
}

Task<lib::Result<int64_t>> ResponseRecorder::ReadFrom(lib::http::Reader& src) {
  if (!wrote_header_) co_await WriteHeader(200);
  if (stream_) {
    CountingReader counted(src, -1);
    lib::Result<int64_t> n = co_await ResponseWriterWrapper::ReadFrom(counted.reader());
    size_ += n.ok() ? *n : counted.count();
    co_return n;
  }
  if (!buf_) co_return errNoBuffer();
  const size_t before = buf_->size();
  lib::Error err;
  if (buffer_limit_ == SIZE_MAX) {
    err = co_await lib::http::ReadAll(src, *buf_);
  } else {
    // Bounded: what came before the limit stays counted, the rest is refused.
    char chunk[16384];
    for (;;) {
      lib::Result<size_t> got = co_await src.Read(chunk);
      if (!got) {
        if (!lib::Is(got.error(), lib::ErrEOF())) err = got.error();
        break;
      }
      if (*got > buffer_limit_ - std::min(buffer_limit_, buf_->size())) {
        err = bufferFull();
        break;
      }
      buf_->append(chunk, *got);
    }
  }
  const int64_t n = int64_t(buf_->size() - before);
  size_ += n;
  if (err) co_return err;
  co_return n;
}

lib::Error ResponseRecorder::bufferFull() {
  overflowed_ = true;
  return lib::Errorf("response body exceeds the limit of %d bytes held for inspection", buffer_limit_);
}

Task<lib::Error> ResponseRecorder::Flush() {
  if (!wrote_header_ || !stream_) co_return lib::Error{};
  co_return co_await lib::http::ResponseController(*w_).Flush();
}

Task<lib::Result<lib::http::Hijacked>> ResponseRecorder::Hijack() {
  lib::Result<lib::http::Hijacked> h = co_await lib::http::ResponseController(*w_).Hijack();
  if (!h.ok()) co_return h;
  if (!link_) link_ = std::make_shared<HijackLink>(HijackLink{this});
  h->conn = std::make_unique<HijackedConn>(std::move(h->conn), link_, h->buffered_out.size());
  // Bytes the server read ahead are the hijacker's first input.
  updateReadSize(int64_t(h->buffered_in.size()));
  co_return h;
}

Task<lib::Error> ResponseRecorder::WriteResponse() {
  if (status_ == 0) {
    lib::Error err = co_await WriteHeader(200);
    if (stream_) co_return err;
  }
  if (stream_) co_return lib::Error{};
  if (lib::Error err = co_await w_->WriteHeader(status_)) co_return err;
  if (!buf_ || buf_->empty()) co_return lib::Error{};
  lib::Error err = co_await w_->Write(std::span<const char>(buf_->data(), buf_->size()));
  buf_->clear();
  co_return err;
}

std::unique_ptr<ResponseRecorder> NewResponseRecorder(lib::http::ResponseWriter& w, std::string* buf,
                                                      ShouldBufferFunc should_buffer) {
  return std::make_unique<ResponseRecorder>(w, buf, std::move(should_buffer));
}

}  // namespace ferni::fernihttp
