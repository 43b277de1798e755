// A point where any number of held test coroutines wait until the test lets them all go on.
// Each waiter is resumed from the event loop; a waiter still held when this object goes away is
// never resumed.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <coroutine>
#include <utility>
#include <vector>

namespace karvo::testing {

class WakeAll : public QObject {
 public:
  // co_await wakeAll.wait(): suspends until the next wakeAll().
  [[nodiscard]] auto wait() {
    struct Awaiter {
      WakeAll* self;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> handle) { self->_waiters.push_back(handle); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }

  void wakeAll() {
    for (std::coroutine_handle<> waiter : std::exchange(_waiters, {})) {
      QMetaObject::invokeMethod(this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }
  }

 private:
  std::vector<std::coroutine_handle<>> _waiters;
};

}  // namespace karvo::testing
