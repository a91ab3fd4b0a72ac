/*
 * Waits on one reused timer: cancelling it means woken, expiry means timed out.
 */
#include "lib/http/h2/h2_wait.h"

namespace ferni::lib::http::detail {

async::Task<bool> H2Wait::Until(const boost::asio::any_io_executor& ex, TimePoint deadline) {
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(ex);
  // Moving the expiry cancels any pending wait, so a second waiter would falsely wake the first.
  timer_->expires_at(deadline);
  waiting_ = true;
  auto [ec] = co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  waiting_ = false;
  co_return ec == boost::asio::error::operation_aborted;
}

}  // namespace ferni::lib::http::detail
