// Helpers of the subscription provider: the operation queue that runs its store-touching steps
// one at a time, and the completion signal of a running refresh.
#pragma once

#include <QObject>
#include <coroutine>
#include <deque>
#include <exception>
#include <memory>

namespace karvo::detail {

// A first-come, first-served asynchronous lock for coroutines on one event loop. A waiter is
// resumed on a later turn of the loop, never inside the releasing step. Shared by the provider
// and every ticket, so a step that outlives the provider still releases safely.
class OperationQueue : public QObject, public std::enable_shared_from_this<OperationQueue> {
  Q_OBJECT

 public:
  // Holds the queue until destroyed.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<OperationQueue> queue) : _queue(std::move(queue)) {}
    Ticket(Ticket&& other) noexcept : _queue(std::move(other._queue)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    // Releases early; later calls do nothing.
    void release() {
      if (_queue) std::exchange(_queue, nullptr)->_release();
    }

   private:
    std::shared_ptr<OperationQueue> _queue;
  };

  struct Awaiter {
    std::shared_ptr<OperationQueue> queue;
    bool await_ready() const noexcept {
      if (queue->_busy) return false;
      queue->_busy = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> handle) { queue->_waiters.push_back(handle); }
    Ticket await_resume() { return Ticket(queue); }
  };

  // co_await queue->acquire() gives the Ticket once every earlier holder has released.
  [[nodiscard]] Awaiter acquire() { return Awaiter{shared_from_this()}; }
  [[nodiscard]] bool busy() const noexcept { return _busy; }

 private:
  void _release();

  bool _busy = false;
  std::deque<std::coroutine_handle<>> _waiters;
};

// The completion of one refresh, for everyone who joins it.
class RefreshCompletion : public QObject {
  Q_OBJECT

 public:
  bool done = false;
  std::exception_ptr error;

 signals:
  void finished();
};

}  // namespace karvo::detail
