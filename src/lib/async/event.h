// Event: a one-shot signal. Set() wakes every current and future waiter, from
// any thread; coroutines on any loop and plain threads may wait.
#pragma once

#include <memory>

#include "lib/async/ctx.h"
#include "lib/async/task.h"

namespace ferni::lib::async {

namespace detail {
class EventState;
}

class Event {
 public:
  Event();
  // Coroutines still waiting resume as if cancelled.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const;

  // Resumes once set. A cancelled task ends its wait with operation_aborted
  // (thrown, as every awaited operation does then).
  Task<void> Wait();
  // Empty once set; ctx.Err() when ctx ends first; ErrCanceled() when the
  // waiting task is cancelled.
  Task<Error> Wait(Ctx ctx);
  // Blocks the calling thread until set. Never call it on a loop thread.
  void WaitBlocking();

 private:
  std::shared_ptr<detail::EventState> state_;
};

}  // namespace ferni::lib::async
