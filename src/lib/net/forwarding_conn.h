// A Conn that hands every operation to the Conn below it. Layers derive
// from it and override only what they change.
#pragma once

#include <string>
#include <utility>

#include "lib/net/conn.h"

namespace ferni::lib::net {

class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr next) : next_(std::move(next)) {}

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override { return next_->ReadSome(buf); }
  async::Task<Error> Write(std::span<const std::span<const char>> data) override { return next_->Write(data); }
  using Conn::Write;
  Result<std::size_t> TryWrite(std::span<const std::span<const char>> data, bool more_follows = false) override {
    return next_->TryWrite(data, more_follows);
  }
  async::Task<Error> CloseWrite() override { return next_->CloseWrite(); }
  void Close() override { next_->Close(); }
  std::string LocalAddr() const override { return next_->LocalAddr(); }
  std::string RemoteAddr() const override { return next_->RemoteAddr(); }
  boost::asio::any_io_executor Executor() const override { return next_->Executor(); }
  int NativeHandle() const override { return next_->NativeHandle(); }
  bool InputPending() const override { return next_->InputPending(); }

 protected:
  ConnPtr next_;
};

}  // namespace ferni::lib::net
