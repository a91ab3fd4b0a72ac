#include "modules/fernihttp/response_recorder.h"

#include <vector>

namespace ferni::fernihttp {

using lib::async::Task;

const lib::Error& ErrNotImplemented() {
  static const lib::Error e("method not implemented");
  return e;
}

Task<lib::Error> ResponseWriterWrapper::Push(std::string_view target, const lib::http::PushOptions& options) {
  if (auto* p = lib::http::FindCapability<lib::http::Pusher>(*w_)) co_return co_await p->Push(target, options);
  co_return ErrNotImplemented();
}

Task<lib::Result<int64_t>> ResponseWriterWrapper::ReadFrom(lib::http::Reader& src) {
  if (auto* rf = lib::http::FindCapability<lib::http::ReaderFrom>(*w_)) co_return co_await rf->ReadFrom(src);
  std::vector<char> buf(32 * 1024);
  int64_t total = 0;
  for (;;) {
    lib::Result<size_t> n = co_await src.Read(buf);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return total;
    if (lib::Error err = co_await Write(std::span<const char>(buf.data(), *n))) co_return err;
    total += int64_t(*n);
  }
}

ResponseRecorder::ResponseRecorder(lib::http::ResponseWriter& w, std::string* buf, ShouldBufferFunc should_buffer)
    : ResponseWriterWrapper(w), buf_(buf), should_buffer_(std::move(should_buffer)) {}

Task<lib::Error> ResponseRecorder::WriteHeader(int status_code) {
  if (wrote_header_) co_return lib::Error{};
  if (status_code >= 100 && status_code < 200 && status_code != 101) co_return co_await w_->WriteHeader(status_code);
  status_ = status_code;
  wrote_header_ = true;
  stream_ = !should_buffer_ || !should_buffer_(status_code, w_->Header());
  if (stream_) co_return co_await w_->WriteHeader(status_code);
  co_return lib::Error{};
}

Task<lib::Error> ResponseRecorder::Write(std::span<const char> data) {
  if (!wrote_header_) co_await WriteHeader(200);
  lib::Error err;
  if (stream_) {
    err = co_await w_->Write(data);
  } else if (buf_) {
    buf_->append(data.data(), data.size());
  }
  if (!err) size_ += int64_t(data.size());
  co_return err;
}

Task<lib::Result<int64_t>> ResponseRecorder::ReadFrom(lib::http::Reader& src) {
  if (!wrote_header_) co_await WriteHeader(200);
  if (stream_) {
    if (auto* rf = lib::http::FindCapability<lib::http::ReaderFrom>(*w_)) {
      lib::Result<int64_t> n = co_await rf->ReadFrom(src);
      if (n.ok()) size_ += *n;
      co_return n;
    }
  }
  co_return co_await ResponseWriterWrapper::ReadFrom(src);
}

Task<lib::Error> ResponseRecorder::Flush() {
  if (!wrote_header_) co_await WriteHeader(200);
  if (!stream_) co_return lib::Error{};
  co_return co_await lib::http::ResponseController(*w_).Flush();
}

Task<lib::Result<lib::http::Hijacked>> ResponseRecorder::Hijack() {
  co_return co_await lib::http::ResponseController(*w_).Hijack();
}

Task<lib::Error> ResponseRecorder::WriteResponse() {
  if (stream_) co_return lib::Error{};
  if (status_ == 0) status_ = 200;
  if (lib::Error err = co_await w_->WriteHeader(status_)) co_return err;
  if (buf_ && !buf_->empty()) co_return co_await w_->Write(std::span<const char>(buf_->data(), buf_->size()));
  co_return lib::Error{};
}

}  // namespace ferni::fernihttp
