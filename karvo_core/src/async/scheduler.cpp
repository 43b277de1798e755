// Sleeps over a scheduler's timers, and the system and manual schedulers.
#include "async/scheduler.h"

#include <QTimer>
#include <algorithm>

namespace karvo {
namespace {

// Suspends the awaiting coroutine until the scheduler's timer resumes it.
struct SleepAwaiter {
  Scheduler* scheduler;
  Scheduler::Duration delay;

  // Even a zero delay suspends, so resumption comes from the timer.
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    // The returned handle is dropped, so a sleep cannot be cancelled; the coroutine frame has to
    // be alive when the timer fires.
    scheduler->singleShot(delay, nullptr, [handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<> Scheduler::sleep(Duration delay) {
  co_await SleepAwaiter{this, delay};
}

SystemScheduler::SystemScheduler() : _owner(std::make_unique<QObject>()) {}

// Deleting _owner deletes its child timers, so pending actions never run and sleeping coroutines
// stay suspended.
SystemScheduler::~SystemScheduler() = default;

QDateTime SystemScheduler::now() const {
  return QDateTime::currentDateTime();
}

uint64_t SystemScheduler::singleShot(Duration delay, QObject* context,
                                     std::function<void()> action) {
  const uint64_t handle = _next++;
  auto* timer = new QTimer(_owner.get());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QPointer<QObject> guard(context);
  // A QPointer is null both when no context was given and when the context has died; this flag
  // tells the two apart.
  const bool hasContext = context != nullptr;
  QObject::connect(timer, &QTimer::timeout, timer,
                   [this, handle, timer, guard, hasContext, action = std::move(action)] {
                     // The entry goes first, so cancel(handle) from inside the action finds
                     // nothing. deleteLater is needed because the timer is still emitting.
                     _timers.erase(handle);
                     timer->deleteLater();
                     if (hasContext && guard.isNull()) return;
                     action();
                   });
  _timers.emplace(handle, timer);
  timer->start(std::max(delay, Duration(0)));
  return handle;
}

void SystemScheduler::cancel(uint64_t handle) {
  const auto found = _timers.find(handle);
  if (found == _timers.end()) return;
  if (!found->second.isNull()) found->second->deleteLater();
  // Deferred deletion waits for the event loop; stopping now keeps the timeout from firing before
  // it.
  if (auto* timer = qobject_cast<QTimer*>(found->second.data())) timer->stop();
  _timers.erase(found);
}

uint64_t ManualScheduler::singleShot(Duration delay, QObject* context,
                                     std::function<void()> action) {
  const uint64_t handle = _next++;
  _timers.emplace(handle, Timer{_now.addMSecs(std::max(delay, Duration(0)).count()),
                                QPointer<QObject>(context), context != nullptr, std::move(action)});
  return handle;
}

void ManualScheduler::cancel(uint64_t handle) {
  _timers.erase(handle);
}

// Timers whose context is gone still count here.
std::optional<Scheduler::Duration> ManualScheduler::nextDue() const {
  std::optional<QDateTime> earliest;
  for (const auto& [handle, timer] : _timers) {
    if (!earliest || timer.due < *earliest) earliest = timer.due;
  }
  if (!earliest) return std::nullopt;
  return Duration(_now.msecsTo(*earliest));
}

// Scans again after each action, which may add or cancel timers. With a timer at 10 ms that
// re-arms itself for 10 ms, advance(25) runs it at 10 and 20, leaves the one due at 30 and ends at
// 25.
void ManualScheduler::advance(Duration by) {
  const QDateTime end = _now.addMSecs(by.count());
  for (;;) {
    auto due = _timers.end();
    for (auto it = _timers.begin(); it != _timers.end(); ++it) {
      if (it->second.due <= end && (due == _timers.end() || it->second.due < due->second.due)) {
        due = it;  // handles ascend, so the earliest-created of equal due times wins
      }
    }
    if (due == _timers.end()) break;
    Timer timer = std::move(due->second);
    _timers.erase(due);
    // The clock moves to the due time before the action runs, so delays set by the action count
    // from there.
    if (timer.due > _now) _now = timer.due;
    if (timer.hasContext && timer.context.isNull()) continue;
    timer.action();
  }
  _now = end;
}

}  // namespace karvo
