/*
 * Bounds the reads and writes of the wrapped Conn by absolute points in time. Without a deadline a
 * call goes straight to next_; with one already passed it fails before next_ is touched. Otherwise
 * the operation is awaited under a context that expires at the deadline, and an abort, thrown or
 * returned, becomes the timeout error. The Try calls never wait, so they only look at the clock.
 */
#include "lib/net/deadline_conn.h"

#include <boost/system/system_error.hpp>

#include "lib/async/with_ctx.h"
#include "lib/base/format.h"

namespace ferni::lib::net {

namespace {
constexpr async::Clock::time_point kNone{};
}  // namespace

Error DeadlineConn::timedOut(std::string_view op) const {
  return Error::Wrap(Sprintf("%s %s: i/o timeout", op, next_->RemoteAddr()), ErrDeadlineExceeded());
}

async::Task<Result<std::size_t>> DeadlineConn::ReadSome(std::span<char> buf) {
  if (read_deadline_ == kNone) co_return co_await next_->ReadSome(buf);
  if (async::Clock::now() >= read_deadline_) co_return timedOut("read");
  auto [ctx, cancel] = async::WithDeadline(async::Background(), read_deadline_);
  // A placeholder: it is replaced by the read's result or, after an abort, by the timeout error.
  Result<std::size_t> n = Error("read: canceled");
  bool cut = false;
  try {
    n = co_await async::WithCtx(ctx, next_->ReadSome(buf));
  } catch (const boost::system::system_error&) {
    cut = true;
  }
  // A read that the deadline aborted may report the abort as its own error.
  if (cut || (!n && ctx.Err())) n = timedOut("read");
  // Comes after the ctx.Err() test above, so that the test asks about the deadline and not about
  // this cancel.
  cancel();
  co_return n;
}

async::Task<Error> DeadlineConn::Write(std::span<const std::span<const char>> data) {
  if (write_deadline_ == kNone) co_return co_await next_->Write(data);
  if (async::Clock::now() >= write_deadline_) co_return timedOut("write");
  auto [ctx, cancel] = async::WithDeadline(async::Background(), write_deadline_);
  Error err;
  bool cut = false;
  try {
    err = co_await async::WithCtx(ctx, next_->Write(data));
  } catch (const boost::system::system_error&) {
    cut = true;
  }
  // A write that failed before the deadline keeps its own error, and one that succeeded stays a
  // success even if the deadline passed meanwhile. A timeout doesn't tell how many bytes were
  // already sent.
  if (cut || (err && ctx.Err())) err = timedOut("write");
  cancel();
  co_return err;
}

Result<std::size_t> DeadlineConn::TryRead(std::span<char> buf) {
  if (read_deadline_ != kNone && async::Clock::now() >= read_deadline_) return timedOut("read");
  return next_->TryRead(buf);
}

Result<std::size_t> DeadlineConn::TryWrite(std::span<const std::span<const char>> data, bool more_follows) {
  if (write_deadline_ != kNone && async::Clock::now() >= write_deadline_) return timedOut("write");
  return next_->TryWrite(data, more_follows);
}

}  // namespace ferni::lib::net
