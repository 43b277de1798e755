// The supervisors' waits: the event-loop yield and the one-time event with a deadline.
#include "supervision/waits.h"

#include <QTimer>
#include <utility>

namespace karvo::supervision {

// Resumes waiting coroutines from a timer or from fire(), with the shared State recording whether
// the event or its deadline came first.
void EventLoopYield::await_suspend(std::coroutine_handle<> handle) {
  QTimer::singleShot(0, context, [handle] { handle.resume(); });
}

void OneTimeEvent::fire() {
  if (_state->fired || _state->timedOut) return;
  _state->fired = true;
  // The handle is taken out before resuming, since the resumed coroutine may destroy this event.
  if (auto waiter = std::exchange(_state->waiter, nullptr)) waiter.resume();
}

QCoro::Task<bool> OneTimeEvent::wait(Scheduler* scheduler, Scheduler::Duration limit,
                                     QObject* context) {
  // Own share: the awaiter holds only a raw pointer.
  std::shared_ptr<State> state = _state;
  if (state->fired) co_return true;
  ScopedTimer deadline(scheduler, limit, context, [state] {
    if (state->fired || state->timedOut) return;
    state->timedOut = true;
    if (auto waiter = std::exchange(state->waiter, nullptr)) waiter.resume();
  });
  co_await Awaiter{state.get()};
  co_return state->fired;
}

}  // namespace karvo::supervision
