// The exit sequence, which runs once however the process is asked to end (an
// interrupt, a service stop, a POST to "/stop"), and the signal watcher that
// starts it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/log/logger.h"

namespace ferni {

// Stops the running configuration, releases this process's storage locks,
// removes the PID file and runs the exit callbacks; then, in a task of its
// own, stops the remote and the local admin servers and ends the process
// with 0 (3 when a step failed). A second call, or a call while the first
// runs, returns at once. Await it on a loop of the process runtime. Without
// a logger the default logger is used. initial_code replaces 0 as the code of
// a clean sequence (a command that failed after serving began exits 1).
lib::async::Task<void> exitProcess(lib::async::Ctx ctx, std::optional<lib::log::Logger> logger,
                                   int initial_code = 0);

// Whether the exit sequence has begun.
bool Exiting();

// exitProcess with the background ctx and the default logger carrying the
// field "signal".
lib::async::Task<void> exitProcessFromSignal(std::string signal_name);

// Starts the signal watcher: the first SIGINT runs the exit sequence, a
// second one ends the process at once with code 2. SIGTERM (how a service
// manager stops a service) runs the exit sequence as well.
void TrapSignals();

// How the process ends: std::_Exit after flushing logs and standard streams.
// Tests put a recorder in its place; a null function restores the default.
void setProcessExitFunc(std::function<void(int code)> fn);
// Calls the process exit function.
void exitProcessNow(int code);

// Lets the exit sequence run again; for tests only.
void resetExitForTesting();

}  // namespace ferni
