// Awaitable waits of the supervisors: a sleep on the injected scheduler that never resumes a
// coroutine whose owner is gone, a one-time event with a deadline, and a single yield to the event
// loop.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <memory>

#include "async/scheduler.h"

namespace karvo::supervision {

// Suspends for `delay` of the scheduler's time. The timer is bound to `context`: when the context
// is destroyed first, the coroutine is never resumed (its frame is left, not run on a dead owner).
struct ContextSleep {
  Scheduler* scheduler;
  Scheduler::Duration delay;
  QObject* context;

  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    scheduler->singleShot(delay, context, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

// Resumes once on the event loop's next turn (a zero-delay timer of the event loop, not of the
// scheduler: a yield lets queued events through without moving time).
struct EventLoopYield {
  QObject* context;
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}
};

// A one-time event a coroutine can wait for with a deadline. fire() before the wait makes the
// wait return at once; the deadline runs on the scheduler.
class OneTimeEvent {
 public:
  void fire();
  [[nodiscard]] bool fired() const { return _state->fired; }

  // True when fired, false when `limit` passed first.
  [[nodiscard]] QCoro::Task<bool> wait(Scheduler* scheduler, Scheduler::Duration limit,
                                       QObject* context);

 private:
  struct State {
    bool fired = false;
    bool timedOut = false;
    std::coroutine_handle<> waiter;
  };
  struct Awaiter {
    State* state;
    [[nodiscard]] bool await_ready() const noexcept { return state->fired || state->timedOut; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiter = handle; }
    void await_resume() const noexcept {}
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace karvo::supervision
