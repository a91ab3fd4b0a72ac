// A Conn whose reads and writes end at absolute deadlines: a deadline set
// once bounds everything read (or written) until then, however the bytes
// trickle in. An operation cut short by its deadline fails with an "i/o
// timeout" error that wraps ErrDeadlineExceeded().
#pragma once

#include "lib/async/ctx.h"
#include "lib/net/conn.h"

namespace ferni::lib::net {

class DeadlineConn final : public Conn {
 public:
  explicit DeadlineConn(ConnPtr next) : next_(std::move(next)) {}

  // A default time point clears the deadline.
  void SetReadDeadline(async::Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(async::Clock::time_point t) { write_deadline_ = t; }
  async::Clock::time_point ReadDeadline() const { return read_deadline_; }
  async::Clock::time_point WriteDeadline() const { return write_deadline_; }

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override;
  async::Task<Error> Write(std::span<const std::span<const char>> data) override;
  using Conn::Write;
  Result<std::size_t> TryRead(std::span<char> buf) override;
  Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows = false) override;
  async::Task<Error> CloseWrite() override { return next_->CloseWrite(); }
  void Close() override { next_->Close(); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }
  boost::asio::any_io_executor Executor() const override { return next_->Executor(); }
  int NativeHandle() const override { return next_->NativeHandle(); }
  bool InputPending() const override { return next_->InputPending(); }

 private:
  Error timedOut(std::string_view op) const;

  ConnPtr next_;
  async::Clock::time_point read_deadline_{};
  async::Clock::time_point write_deadline_{};
};

}  // namespace ferni::lib::net
