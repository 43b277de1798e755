// A time budget shared by the requests of one catalog fetch: it starts counting when it is
// created, and every request still waiting on it when it expires fails with a time-out.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/event_wakeup.h"

namespace karvo {

// A network wait that ran out of time: a request's own limit or the shared budget.
class FetchTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  [[nodiscard]] std::string message() const { return what(); }
};

inline constexpr const char* kBudgetExpiredMessage = "the catalog fetch ran out of its budget";

namespace detail {

template <typename T>
struct DeadlineRace {
  EventWakeup wakeup;
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct DeadlineRace<void> {
  EventWakeup wakeup;
  bool done = false;
  std::exception_ptr error;
};

// Awaits the step and records how it ended; keeps the race alive until then, even when the
// deadline has already won and nobody waits any more.
template <typename T>
QCoro::Task<> settleRace(QCoro::Task<T> step, std::shared_ptr<DeadlineRace<T>> race) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
    } else {
      race->value.emplace(co_await std::move(step));
    }
  } catch (...) {
    race->error = std::current_exception();
  }
  race->done = true;
  race->wakeup.poke();
}

}  // namespace detail

// Owned by the one call that shares it between requests; cancel() it when that call ends.
class FetchDeadline : public QObject {
  Q_OBJECT
 public:
  explicit FetchDeadline(std::chrono::milliseconds budget, QObject* parent = nullptr);

  [[nodiscard]] bool expired() const noexcept { return _expired; }
  // Stops the timer; a deadline cancelled before it fired never expires.
  void cancel();

  // Runs the step and completes with whichever comes first: the step's own result (or error), or
  // the expiry, which throws FetchTimeout("the catalog fetch ran out of its budget"). A step
  // bound after expiry fails at once. A step that loses the race still runs to its end; its
  // result is dropped, so steps must carry their own time limits.
  template <typename T>
  QCoro::Task<T> bound(QCoro::Task<T> step);

 signals:
  // Emitted once, when the budget runs out.
  void fired();

 private:
  QTimer _timer;
  bool _expired = false;
};

template <typename T>
QCoro::Task<T> FetchDeadline::bound(QCoro::Task<T> step) {
  if (_expired) throw FetchTimeout(kBudgetExpiredMessage);
  auto race = std::make_shared<detail::DeadlineRace<T>>();
  QObject::connect(this, &FetchDeadline::fired, &race->wakeup, &EventWakeup::poke);
  detail::settleRace(std::move(step), race);
  while (!race->done && !_expired) {
    co_await race->wakeup.wait();
  }
  if (!race->done) throw FetchTimeout(kBudgetExpiredMessage);
  if (race->error) std::rethrow_exception(race->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*race->value);
}

}  // namespace karvo
