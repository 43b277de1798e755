// The one source of time for the tunnel's supervisors and probes: the current time, sleeps and
// single-shot timers. The application uses SystemScheduler; tests use ManualScheduler and move
// time by hand, so no test waits for a real delay.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimeZone>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace karvo {

class Scheduler {
 public:
  using Duration = std::chrono::milliseconds;

  virtual ~Scheduler() = default;

  [[nodiscard]] virtual QDateTime now() const = 0;
  // Runs `action` once after `delay` on the event loop, unless `context` (when given) has been
  // destroyed by then. Returns a handle for cancel().
  virtual uint64_t singleShot(Duration delay, QObject* context, std::function<void()> action) = 0;
  // Drops a timer that has not fired; a handle that fired or is unknown is ignored.
  virtual void cancel(uint64_t handle) = 0;

  // Completes after `delay`. The awaiting coroutine is resumed from the scheduler's timer.
  [[nodiscard]] QCoro::Task<> sleep(Duration delay);
};

// A single-shot timer that is dropped when this object goes, however its scope is left: the limit
// of one request or one wait.
class ScopedTimer {
 public:
  ScopedTimer(Scheduler* scheduler, Scheduler::Duration delay, QObject* context,
              std::function<void()> action)
      : _scheduler(scheduler), _handle(scheduler->singleShot(delay, context, std::move(action))) {}
  ~ScopedTimer() { _scheduler->cancel(_handle); }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Scheduler* _scheduler;
  uint64_t _handle;
};

// Time from the system clock, timers from the Qt event loop (precise timers: a coarse one may
// fire 5 % early, which a 5 s budget would notice).
class SystemScheduler final : public Scheduler {
 public:
  SystemScheduler();
  ~SystemScheduler() override;

  [[nodiscard]] QDateTime now() const override;
  uint64_t singleShot(Duration delay, QObject* context, std::function<void()> action) override;
  void cancel(uint64_t handle) override;

 private:
  // Owns the pending timers; destroying it drops them.
  std::unique_ptr<QObject> _owner;
  std::map<uint64_t, QPointer<QObject>> _timers;
  uint64_t _next = 1;
};

// Time stands still until advance() moves it; due timers fire in order of due time (then of
// creation), each seeing now() at its own due time.
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC))
      : _now(std::move(start)) {}

  [[nodiscard]] QDateTime now() const override { return _now; }
  uint64_t singleShot(Duration delay, QObject* context, std::function<void()> action) override;
  void cancel(uint64_t handle) override;

  // Moves time forward by `by`, firing every timer that falls due on the way (also timers that
  // fired timers create, when they fall due within the same step).
  void advance(Duration by);
  // Timers not yet fired.
  [[nodiscard]] size_t pending() const { return _timers.size(); }
  // The delay from now to the next timer, if any.
  [[nodiscard]] std::optional<Duration> nextDue() const;

 private:
  struct Timer {
    QDateTime due;
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> action;
  };
  QDateTime _now;
  std::map<uint64_t, Timer> _timers;
  uint64_t _next = 1;
};

}  // namespace karvo
