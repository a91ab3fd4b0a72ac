/*
 * Drives ctx-bound waits on real event loops: Sleep, Wait, Ticker, a socket read and a whole task,
 * ended by a cancel, a deadline or the cancellation of the waiting task. The tests start
 * coroutines on a loop and collect the results on the test thread, mostly through blocking
 * futures. Waits of an hour cannot finish in time, so their return shows they were cut short.
 */
#include "lib/async/with_ctx.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "lib/async/test_util.h"
#include "lib/async/timer.h"

namespace ferni::lib::async {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::Coro;
using testing::Eventually;
using testing::RunOnLoop;

class WithCtxTest : public ::testing::Test {
 protected:
  Runtime rt_{{.loops = 2, .blocking_threads = 1}};
  // Refers into rt_, so it must stay declared after it.
  Loop& loop_ = rt_.LoopAt(0);
};

TEST_F(WithCtxTest, SleepEndsAfterItsTimeOrWithTheCtx) {
  Error slept = RunOnLoop(loop_, []() -> Task<Error> { co_return co_await Sleep(Background(), 5ms); });
  EXPECT_TRUE(slept.ok());

  auto [timeout, c1] = WithTimeout(Background(), 10ms);
  Error deadline = RunOnLoop(loop_, [&]() -> Task<Error> { co_return co_await Sleep(timeout, 1h); });
  EXPECT_TRUE(Is(deadline, ErrDeadlineExceeded()));

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // The ctx ended before the call, so Sleep answers from its first check and starts no timer.
  Error at_once = RunOnLoop(loop_, [&]() -> Task<Error> { co_return co_await Sleep(ended, 1h); });
  EXPECT_TRUE(Is(at_once, ErrCanceled()));
}

// A wait of an hour that returns at all was cut short by the cancel.
TEST_F(WithCtxTest, CancelFromAnotherThreadWakesTheWait) {
  const Error cause("client went away");
  auto [ctx, cancel] = WithCancel(Background());
  std::future<Error> slept = SpawnFuture(loop_.Executor(), Sleep(ctx, 1h));
  std::future<Error> waited = SpawnFuture(rt_.LoopAt(1).Executor(), Wait(ctx));
  // The cancel may land before a wait has begun or while it is suspended; both orders must give
  // ErrCanceled, on either loop.
  std::thread([&, cancel = cancel] { cancel(cause); }).join();
  Error a = slept.get(), b = waited.get();
  EXPECT_TRUE(Is(a, ErrCanceled()));
  EXPECT_TRUE(Is(b, ErrCanceled()));
  EXPECT_TRUE(Is(ctx.Cause(), cause));
}

TEST_F(WithCtxTest, TaskCancellationAlsoEndsCtxWaits) {
  TaskGroup group;
  std::vector<Error> got(2);
  group.Spawn(loop_.Executor(), Coro([&]() -> Task<void> { got[0] = co_await Sleep(Background(), 1h); }));
  group.Spawn(loop_.Executor(), Coro([&]() -> Task<void> { got[1] = co_await Wait(Background()); }));
  // Lets both tasks reach their waits first, so that Cancel interrupts suspended waits rather than
  // tasks not yet started.
  testing::Drain(loop_);
  group.Cancel();
  group.WaitBlocking();
  // Background() has not ended, so CancelError finds no ctx error and falls back to ErrCanceled.
  for (const Error& e : got) EXPECT_TRUE(Is(e, ErrCanceled()));
}

TEST_F(WithCtxTest, SocketReadIsCancelledWithTheCtx) {
  tcp::acceptor acceptor(loop_.IoContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket server(loop_.IoContext());
  tcp::socket client(loop_.IoContext());
  // This blocking connect can finish before accept is called, because the listening socket queues
  // the connection.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  auto [ctx, cancel] = WithCancel(Background());
  auto read = [&]() -> Task<std::pair<ErrorCode, Error>> {
    char buf[16];
    auto [ec, n] = co_await WithCtx(ctx, [&](auto token) {
      return server.async_read_some(asio::buffer(buf), asio::as_tuple(token));
    });
    co_return std::pair{ec, ec ? CancelError(ctx) : Error()};
  };
  std::future<std::pair<ErrorCode, Error>> result = SpawnFuture(loop_.Executor(), Coro(read));
  testing::Drain(loop_);  // the read is in flight
  cancel();
  auto [ec, err] = result.get();
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_TRUE(Is(err, ErrCanceled()));

  // The socket is still usable afterwards.
  auto [ctx2, cancel2] = WithCancel(Background());
  // The lambda read captured ctx by reference, so this assignment gives it a ctx that has not
  // ended.
  ctx = ctx2;
  asio::write(client, asio::buffer("hi", 2));
  auto [ec2, err2] = SpawnFuture(loop_.Executor(), Coro(read)).get();
  EXPECT_FALSE(ec2);
  EXPECT_TRUE(err2.ok());
}

TEST_F(WithCtxTest, WholeTaskUnderCtx) {
  // Has no default constructor, so WithCtx must carry the result without creating an empty one
  // first.
  struct Reply {
    explicit Reply(int v) : value(v) {}
    int value;
  };
  // Completes normally: the result passes through.
  int value = RunOnLoop(loop_, []() -> Task<int> {
    Reply r = co_await WithCtx(Background(), []() -> Task<Reply> {
      co_await Sleep(Background(), 1ms);
      co_return Reply(7);
    }());
    co_return r.value;
  });
  EXPECT_EQ(value, 7);

  // Cancelled: the inner task's pending wait and any later one are aborted,
  // while the caller itself may carry on.
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  auto outcome = RunOnLoop(loop_, [&]() -> Task<std::pair<std::string, bool>> {
    std::string what;
    try {
      co_await WithCtx(ctx, []() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        // Without as_tuple the abort is thrown as a system_error. The timer is not bound to ctx
        // here: the cancel reaches it through the inner task's own cancellation state.
        co_await t.async_wait(asio::use_awaitable);
      }());
    } catch (const boost::system::system_error& e) {
      what = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
    // Only the inner task was cancelled, so this sleep in the caller must run its full time.
    Error later = co_await Sleep(Background(), 1ms);
    co_return std::pair{what, later.ok()};
  });
  EXPECT_EQ(outcome.first, "aborted");
  EXPECT_TRUE(outcome.second);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

TEST_F(WithCtxTest, TickerTicksUntilTheCtxEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ticks{0};
  std::future<Error> done = SpawnFuture(loop_.Executor(), Coro([&, ctx = ctx]() -> Task<Error> {
                                          Ticker ticker(2ms);
                                          for (;;) {
                                            if (Error err = co_await ticker.Next(ctx)) co_return err;
                                            ticks.fetch_add(1);
                                          }
                                        }));
  // Three ticks show that Next sets a new deadline after a tick; from then on only the error from
  // the ended ctx leaves the loop.
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  cancel();
  EXPECT_TRUE(Is(done.get(), ErrCanceled()));
}

}  // namespace
}  // namespace ferni::lib::async
