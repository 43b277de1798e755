// Development fixtures: a scheduler whose clock stands at one time, so that every time a screen
// shows (session time, catalog age) is the same in every run. Timers still run in real time.
#pragma once

#include <QDateTime>

#include "async/scheduler.h"

namespace karvo {

class FixedClockScheduler final : public Scheduler {
 public:
  explicit FixedClockScheduler(QDateTime now) : _now(std::move(now)) {}

  [[nodiscard]] QDateTime now() const override { return _now; }
  uint64_t singleShot(Duration delay, QObject* context, std::function<void()> action) override {
    return _timers.singleShot(delay, context, std::move(action));
  }
  void cancel(uint64_t handle) override { _timers.cancel(handle); }

 private:
  QDateTime _now;
  SystemScheduler _timers;
};

}  // namespace karvo
