#include "lib/async/with_ctx.h"

namespace ferni::lib::async {

Error CancelError(const Ctx& ctx) {
  Error err = ctx.Err();
  return err ? err : ErrCanceled();
}

namespace detail {

struct CtxCancellation::Shared {
  asio::any_io_executor ex;
  asio::cancellation_signal signal;  // touched on ex only
  bool active = true;                // likewise
};

CtxCancellation::CtxCancellation(const Ctx& ctx, const asio::any_io_executor& ex, asio::cancellation_slot outer)
    : shared_(std::make_shared<Shared>()), outer_(outer) {
  shared_->ex = ex;
  // The awaiting task's own cancellation reaches the operation through us.
  if (outer_.is_connected()) {
    outer_.assign([shared = shared_](asio::cancellation_type type) {
      if (shared->active) shared->signal.emit(type);
    });
  }
  // The ctx may end on any thread: hop to the loop to fire the signal. When it
  // has already ended this posts at once, and the post runs only after the
  // operation has been started on this loop.
  on_done_ = AfterFunc(ctx, [weak = std::weak_ptr<Shared>(shared_)] {
    auto shared = weak.lock();
    if (!shared) return;
    asio::post(shared->ex, [shared] {
      if (shared->active) shared->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

CtxCancellation::~CtxCancellation() {
  shared_->active = false;
  on_done_.Stop();
  if (outer_.is_connected()) outer_.clear();
}

asio::cancellation_slot CtxCancellation::slot() { return shared_->signal.slot(); }

}  // namespace detail

Task<Error> Wait(Ctx ctx) {
  if (Error err = ctx.Err()) co_return err;
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await WithCtx(ctx, [&](auto token) { return never.async_wait(asio::as_tuple(token)); });
  co_return CancelError(ctx);
}

}  // namespace ferni::lib::async
