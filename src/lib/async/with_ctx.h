// Tying awaited operations to a ctx: when the ctx ends (cancelled, or its
// deadline passed, from any thread), the operation in flight is cancelled on
// its own loop and completes with operation_aborted. Cancelling the awaiting
// task cancels it too.
//
//   auto [ec, n] = co_await WithCtx(ctx, [&](auto token) {
//     return socket.async_read_some(buffer, asio::as_tuple(token));
//   });
//   if (ec) return CancelError(ctx) or the read error ...
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/async/spawn.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

// What a wait cut short reports: ctx.Err() when the ctx has ended, else
// ErrCanceled() (the waiting task itself was cancelled).
Error CancelError(const Ctx& ctx);

namespace detail {

// A cancellation signal of the calling coroutine's loop that fires when the
// ctx ends or when the coroutine's own cancellation slot does. Make it on the
// coroutine's loop, bind the operation to slot(), and keep it until the
// operation completed.
class CtxCancellation {
 public:
  CtxCancellation(const Ctx& ctx, const asio::any_io_executor& ex, asio::cancellation_slot outer);
  ~CtxCancellation();
  CtxCancellation(const CtxCancellation&) = delete;
  CtxCancellation& operator=(const CtxCancellation&) = delete;

  asio::cancellation_slot slot();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  AfterFuncHandle on_done_;
  asio::cancellation_slot outer_;
};

}  // namespace detail

// Runs one asynchronous operation under ctx: op receives a completion token
// (built on use_awaitable; wrap it in asio::as_tuple to get errors as values)
// and returns what initiating the operation with it returns.
template <class Op>
  requires std::is_invocable_v<Op&, decltype(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                          asio::use_awaitable))>
auto WithCtx(Ctx ctx, Op op)
    -> std::invoke_result_t<Op&, decltype(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                        asio::use_awaitable))> {
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::CtxCancellation cancel(ctx, co_await asio::this_coro::executor, cs.slot());
  co_return co_await op(asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
}

// Runs a whole task under ctx, on the calling coroutine's loop: when ctx ends,
// the task is cancelled (whatever it awaits then completes with
// operation_aborted, and so does every later co_await in it).
template <class T>
Task<T> WithCtx(Ctx ctx, Task<T> task) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  detail::CtxCancellation cancel(ctx, ex, cs.slot());
  co_return co_await detail::SpawnAndAwait(ex, std::move(task),
                                           asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
}

// Resumes when ctx ends, giving ctx.Err(); ErrCanceled() if the waiting task is
// cancelled first. Waiting on a ctx that cannot end lasts until then.
Task<Error> Wait(Ctx ctx);

}  // namespace ferni::lib::async
