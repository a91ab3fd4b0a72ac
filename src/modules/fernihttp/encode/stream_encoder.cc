#include "modules/fernihttp/encode/stream_encoder.h"

namespace ferni::fernihttp::encode {
namespace {

// Compressed output is handed on once this much gathered; the compressors
// hold back far more than this themselves, so writes stay large.
constexpr size_t kHandOn = 16 * 1024;

// Larger buffers are given back when the stream ends, so that one huge
// flush does not pin memory in the pool.
constexpr size_t kKeepCapacity = 256 * 1024;

}  // namespace

void streamEncoder::Reset(lib::http::ResponseWriter* dest) {
  dest_ = dest;
  out_.clear();
  if (out_.capacity() > kKeepCapacity) out_.shrink_to_fit();
  // Encoders are reset both when given back and when taken; a compressor
  // untouched since its last reset is fresh already, and a reset clears
  // tables tens of kilobytes long.
  if (used_ || reset_err_) {
    reset_err_ = z_->Reset();
    used_ = false;
  }
}

lib::async::Task<lib::Error> streamEncoder::drain() {
  if (out_.empty()) co_return lib::Error{};
  if (dest_ == nullptr) {
    out_.clear();
    co_return lib::Error("encoder has no destination");
  }
  lib::Error err = co_await dest_->Write(std::span<const char>(out_.data(), out_.size()));
  out_.clear();
  co_return err;
}

lib::async::Task<lib::Result<std::size_t>> streamEncoder::Write(std::span<const char> p) {
  if (reset_err_) co_return reset_err_;
  used_ = true;
  if (lib::Error err = z_->Write(std::string_view(p.data(), p.size()), false, out_)) co_return err;
  if (out_.size() >= kHandOn) {
    if (lib::Error err = co_await drain()) co_return err;
  }
  co_return p.size();
}

lib::async::Task<lib::Error> streamEncoder::Flush() {
  if (reset_err_) co_return reset_err_;
  used_ = true;
  if (lib::Error err = z_->Flush(out_)) co_return err;
  co_return co_await drain();
}

lib::async::Task<lib::Error> streamEncoder::Close() {
  if (reset_err_) co_return reset_err_;
  used_ = true;
  if (lib::Error err = z_->Write({}, true, out_)) co_return err;
  co_return co_await drain();
}

}  // namespace ferni::fernihttp::encode
