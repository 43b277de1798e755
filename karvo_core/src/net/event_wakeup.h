// A wake-up point for one waiting coroutine: any number of events poke it, and the waiter is
// resumed once, from the event loop, after which it re-checks what it waits for. (QCoro's signal
// awaiter queues one resume per emission, which breaks for signals that fire in bursts.)
#pragma once

#include <QObject>
#include <coroutine>
#include <utility>

namespace karvo {

class EventWakeup : public QObject {
 public:
  // Connect any signal to this. A poke while nobody waits is kept for the next wait.
  void poke() {
    if (!_waiter) {
      _pending = true;
      return;
    }
    if (_scheduled) return;
    _scheduled = true;
    // Queued to this object: when it is destroyed first, the resume is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
          _scheduled = false;
          if (auto waiter = std::exchange(_waiter, {})) waiter.resume();
        },
        Qt::QueuedConnection);
  }

  // co_await wakeup.wait(): completes at the next poke (at once when one is pending).
  [[nodiscard]] auto wait() {
    struct Awaiter {
      EventWakeup* self;
      bool await_ready() const noexcept { return std::exchange(self->_pending, false); }
      void await_suspend(std::coroutine_handle<> handle) noexcept { self->_waiter = handle; }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }

 private:
  std::coroutine_handle<> _waiter;
  bool _pending = false;
  bool _scheduled = false;
};

}  // namespace karvo
