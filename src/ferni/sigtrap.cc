// The signal watcher: interrupts and the service manager's stop request end
// the process through the exit sequence; a second interrupt ends it at once.
#include <csignal>
#include <memory>
#include <mutex>

#include <boost/asio/signal_set.hpp>

#include "ferni/exit.h"
#include "ferni/process_runtime.h"
#include "lib/async/asio.h"
#include "lib/log/field.h"

namespace ferni {

namespace asio = boost::asio;
namespace log = lib::log;
using lib::async::Task;

namespace {

constexpr int kForceQuitCode = 2;

Task<void> watchSignals(std::unique_ptr<asio::signal_set> signals) {
  int interrupts = 0;
  for (;;) {
    auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (signal == SIGINT) {
      if (++interrupts > 1) {
        log::Log().Warn("force quit", log::String("signal", "SIGINT"));
        exitProcessNow(kForceQuitCode);
        continue;
      }
      log::Log().Info("shutting down", log::String("signal", "SIGINT"));
      ProcessRuntime().Spawn(exitProcessFromSignal("SIGINT"));
    } else if (!Exiting()) {
      // A service manager asks a service to stop with SIGTERM.
      log::Log().Info("shutting down", log::String("signal", "SIGTERM"));
      ProcessRuntime().Spawn(exitProcessFromSignal("SIGTERM"));
    }
  }
}

}  // namespace

void TrapSignals() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Subscribed before returning, so that no signal slips through while
    // the watcher starts.
    lib::async::Loop& loop = ProcessRuntime().NextLoop();
    auto signals = std::make_unique<asio::signal_set>(loop.Executor(), SIGINT, SIGTERM);
    loop.Spawn(watchSignals(std::move(signals)));
  });
}

}  // namespace ferni
