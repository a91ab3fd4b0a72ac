// A coroutine's wait to be woken by another part of an HTTP/2 connection (all
// on one loop), bounded by a deadline (internal).
#pragma once

#include <memory>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/async/task.h"

namespace ferni::lib::http::detail {

using TimePoint = async::Clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

// One waiter at a time. A wake with nobody waiting is lost: waiters check
// their condition before each wait.
class H2Wait {
 public:
  // True when woken, false once the deadline passed.
  async::Task<bool> Until(const boost::asio::any_io_executor& ex, TimePoint deadline);
  void Wake() {
    if (timer_ && waiting_) timer_->cancel();
  }

 private:
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool waiting_ = false;
};

}  // namespace ferni::lib::http::detail
