// The body wrappers of upstream requests and responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lib/async/event.h"

#include "lib/http/body.h"
#include "lib/http/header.h"
#include "lib/http/request.h"

namespace ferni::fernihttp::reverseproxy {

// Reads bytes held in a shared buffer, then (when there is one) the rest of
// the source body.
class bodyReadCloser final : public lib::http::Body {
 public:
  bodyReadCloser(std::shared_ptr<const std::string> buf, lib::http::BodyPtr rest)
      : buf_(std::move(buf)), rest_(std::move(rest)) {}
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> out) override;
  std::optional<lib::Result<std::size_t>> ReadNow(std::span<char> out) override;
  lib::Error Close() override { return rest_ ? rest_->Close() : lib::Error{}; }
  bool CanSplice() const override { return pos_ >= buf_->size() && rest_ && rest_->CanSplice(); }
  lib::async::Task<lib::Result<std::size_t>> SpliceTo(int pipe_wr, std::size_t max) override;
  std::optional<lib::Result<std::size_t>> SpliceNow(int pipe_wr, std::size_t max) override;
  bool whole() const { return rest_ == nullptr; }
  const std::shared_ptr<const std::string>& buffer() const { return buf_; }

 private:
  std::shared_ptr<const std::string> buf_;
  size_t pos_ = 0;
  lib::http::BodyPtr rest_;
};

// Lets a body that no attempt has read from survive the transport's
// closing of it, so a later attempt can still send it; tells whether any
// attempt consumed bytes of it. Given the client's request, it also copies
// the client's trailers into the upstream request's trailer map at the end
// of the body (one wrapper, not two, on every read).
class bodyNopCloserIfNotRead final : public lib::http::Body {
 public:
  explicit bodyNopCloserIfNotRead(lib::http::BodyPtr body, const lib::http::Request* original = nullptr,
                                  lib::http::Header* trailer = nullptr)
      : body_(std::move(body)), original_(original), trailer_(trailer) {}
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override;
  std::optional<lib::Result<std::size_t>> ReadNow(std::span<char> buf) override;
  lib::Error Close() override { return read_ != 0 ? body_->Close() : lib::Error{}; }
  bool CanSplice() const override { return read_ != -1 && body_->CanSplice(); }
  lib::async::Task<lib::Result<std::size_t>> SpliceTo(int pipe_wr, std::size_t max) override;
  std::optional<lib::Result<std::size_t>> SpliceNow(int pipe_wr, std::size_t max) override;
  // Bytes were taken from the source: sending it again would send less.
  bool consumed() const { return read_ > 0; }

 private:
  void counted(const lib::Result<std::size_t>& n);

  lib::http::BodyPtr body_;
  int64_t read_ = 0;  // -1: found empty
  const lib::http::Request* original_;
  lib::http::Header* trailer_;
};

// The client's body as the upstream side reads it. A transport task may
// still be reading when the proxy is done with the request (an upstream
// that answered or failed before taking the whole body); the server reuses
// the body's storage once the handler returns, so the proxy waits for such
// a read to come back first, and cuts the body off: later reads fail.
class clientBodyGuard final : public lib::http::Body {
 public:
  explicit clientBodyGuard(lib::http::BodyPtr body) : body_(std::move(body)) {}
  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf) override { return read(buf, -1, 0); }
  std::optional<lib::Result<std::size_t>> ReadNow(std::span<char> buf) override { return readNow(buf, -1, 0); }
  lib::Error Close() override;
  bool CanSplice() const override;
  lib::async::Task<lib::Result<std::size_t>> SpliceTo(int pipe_wr, std::size_t max) override {
    return read({}, pipe_wr, max);
  }
  std::optional<lib::Result<std::size_t>> SpliceNow(int pipe_wr, std::size_t max) override {
    return readNow({}, pipe_wr, max);
  }
  // Waits for a read in flight, then cuts the body off.
  lib::async::Task<void> release();
  const lib::http::BodyPtr& inner() const { return body_; }

 private:
  // Read and ReadNow into buf, or (pipe_wr >= 0) SpliceTo and SpliceNow.
  lib::async::Task<lib::Result<std::size_t>> read(std::span<char> buf, int pipe_wr, std::size_t max);
  std::optional<lib::Result<std::size_t>> readNow(std::span<char> buf, int pipe_wr, std::size_t max);
  void readDone() const;

  lib::http::BodyPtr body_;
  // Reads count themselves in and look for the release after; the release
  // marks itself and looks for reads after: one of the two sees the other.
  // (A look at the body, CanSplice, counts as a read.)
  mutable std::atomic<int> reading_{0};
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;                             // hands idle_ over
  mutable std::shared_ptr<lib::async::Event> idle_;  // while release() waits
};

}  // namespace ferni::fernihttp::reverseproxy
