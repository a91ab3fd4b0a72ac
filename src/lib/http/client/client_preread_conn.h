// A connection whose first bytes were already read (internal): they are
// handed out again before the rest. For connections taken over after an
// HTTP/1.1 head (upgrades, proxy tunnels).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/net/forwarding_conn.h"

namespace ferni::lib::http::detail {

class PrereadConn final : public net::ForwardingConn {
 public:
  PrereadConn(net::ConnPtr next, std::string preread) : ForwardingConn(std::move(next)), pre_(std::move(preread)) {}

  // next itself when nothing was read ahead.
  static net::ConnPtr Wrap(net::ConnPtr next, std::string preread) {
    if (preread.empty()) return next;
    return std::make_unique<PrereadConn>(std::move(next), std::move(preread));
  }

  async::Task<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (pos_ < pre_.size()) {
      const std::size_t n = std::min(buf.size(), pre_.size() - pos_);
      std::memcpy(buf.data(), pre_.data() + pos_, n);
      pos_ += n;
      if (pos_ == pre_.size()) {
        std::string().swap(pre_);
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await next_->ReadSome(buf);
  }
  // Splicing the socket would skip the bytes read ahead.
  int NativeHandle() const override { return pre_.empty() ? next_->NativeHandle() : -1; }
  bool InputPending() const override { return pos_ < pre_.size() || next_->InputPending(); }

 private:
  std::string pre_;
  std::size_t pos_ = 0;
};

}  // namespace ferni::lib::http::detail
