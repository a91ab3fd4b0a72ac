// The base of every response-writer wrapper, and the recorder that notes a
// response's status and size and may hold its body back so that the handler
// that made it can inspect or replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/header.h"
#include "lib/http/response_writer.h"

namespace ferni::fernihttp {

// "method not implemented": Push with no writer inside that can push.
const lib::Error& ErrNotImplemented();

// Forwards the writer operations to the wrapped writer, offers Push and
// ReadFrom, and exposes the wrapped writer through Unwrap so the response
// controller finds what it does not offer itself.
class ResponseWriterWrapper : public lib::http::ResponseWriter,
                              public lib::http::Unwrapper,
                              public lib::http::Pusher,
                              public lib::http::ReaderFrom {
 public:
  explicit ResponseWriterWrapper(lib::http::ResponseWriter& w) : w_(&w) {}

  lib::http::Header& Header() override { return w_->Header(); }
  lib::async::Task<lib::Error> WriteHeader(int status_code) override { return w_->WriteHeader(status_code); }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override { return w_->Write(data); }
  lib::http::ResponseWriter* Unwrap() override { return w_; }
  lib::async::Task<lib::Error> Push(std::string_view target, const lib::http::PushOptions& options) override;
  // The wrapped writer's ReadFrom, or a plain copy into the wrapped writer.
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override;

 protected:
  // ReadFromNow of the wrapped writer. The base itself gives nothing: a
  // wrapper whose ReadFrom does work of its own would be passed by. Those
  // whose body goes through untouched say so by passing it on.
  std::optional<lib::Result<int64_t>> passReadFromNow(lib::http::Reader& src);
  // The same for WriteNow (the base gives nothing for the same reason).
  std::optional<lib::Error> passWriteNow(std::span<const char> data) { return w_->WriteNow(data); }
  // And for WriteHeaderNow.
  std::optional<lib::Error> passWriteHeaderNow(int status_code) { return w_->WriteHeaderNow(status_code); }

  lib::http::ResponseWriter* w_;

 private:
  // ReadFrom when no writer inside can read from src itself.
  lib::async::Task<lib::Result<int64_t>> copyFrom(lib::http::Reader& src);
};

// Decides, given a status and the response header, whether to hold the body.
using ShouldBufferFunc = std::function<bool(int status, lib::http::Header& header)>;

class ResponseRecorder : public ResponseWriterWrapper, public lib::http::Flusher, public lib::http::Hijacker {
 public:
  // buf may be null when should_buffer is empty or never says yes. The
  // caller owns buf and may read or reset it once the handlers returned.
  ResponseRecorder(lib::http::ResponseWriter& w, std::string* buf, ShouldBufferFunc should_buffer);
  ~ResponseRecorder() override;
  ResponseRecorder(const ResponseRecorder&) = delete;
  ResponseRecorder& operator=(const ResponseRecorder&) = delete;

  // 1xx codes go out at once and leave the recorder open; the first final
  // status is kept and sent only when the body streams.
  lib::async::Task<lib::Error> WriteHeader(int status_code) override;
  lib::async::Task<lib::Error> Write(std::span<const char> data) override;
  lib::async::Task<lib::Result<int64_t>> ReadFrom(lib::http::Reader& src) override;
  // Only for a body that streams, after its status went out.
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override;
  // Once the status is known: into the held body, or on to the writer.
  std::optional<lib::Error> WriteNow(std::span<const char> data) override;
  // Does nothing while the body is held or no final status is known.
  lib::async::Task<lib::Error> Flush() override;
  // The connection handed out counts the bytes moved on it.
  lib::async::Task<lib::Result<lib::http::Hijacked>> Hijack() override;

  // The status of the last accepted WriteHeader, 0 until then.
  int Status() const { return status_; }
  // Body bytes accepted, plus bytes written on a hijacked connection.
  int64_t Size() const { return size_; }
  std::string* Buffer() const { return buf_; }
  // Whether the body is being held (true until a final status is known).
  bool Buffered() const { return !stream_; }
  bool WroteHeader() const { return wrote_header_; }
  // Sends a held response: the recorded status (200 when none), then the
  // buffer, which it empties. Does nothing when the body streamed.
  lib::async::Task<lib::Error> WriteResponse();
  // Bytes read on a hijacked connection are added to *n, which must outlive
  // the recorder.
  void setReadSize(int64_t* n) { read_size_ = n; }
  // Bounds the held body: a write that would take it past max_bytes fails,
  // and BufferOverflowed tells so afterwards (the handler that wrote may not
  // pass the failure on).
  void setBufferLimit(size_t max_bytes) { buffer_limit_ = max_bytes; }
  bool BufferOverflowed() const { return overflowed_; }

 private:
  friend class HijackedConn;
  // Ties a hijacked connection to its recorder; cut when the recorder goes,
  // since the connection may outlive the request.
  struct HijackLink {
    ResponseRecorder* rr;
  };
  void updateReadSize(int64_t n) {
    if (read_size_) *read_size_ += n;
  }

  int status_ = 0;
  std::string* buf_;
  ShouldBufferFunc should_buffer_;
  int64_t size_ = 0;
  bool wrote_header_ = false;
  bool stream_ = false;
  int64_t* read_size_ = nullptr;
  size_t buffer_limit_ = SIZE_MAX;
  bool overflowed_ = false;
  std::shared_ptr<HijackLink> link_;

  lib::Error bufferFull();
};

// A recorder on the heap, for handlers that keep it beyond one frame.
std::unique_ptr<ResponseRecorder> NewResponseRecorder(lib::http::ResponseWriter& w, std::string* buf,
                                                      ShouldBufferFunc should_buffer);

}  // namespace ferni::fernihttp
