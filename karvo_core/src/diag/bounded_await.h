// Awaiting a source that may fail or hang, quietly: at most a time limit, and a failure or the
// limit gives the fallback. A source still running at the limit is left to end on its own (its
// result is dropped), so whatever it uses must outlive it.
#pragma once

#include <QCoroTask>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "net/event_wakeup.h"

namespace karvo {

template <typename T>
QCoro::Task<T> awaitQuietly(std::function<QCoro::Task<T>()> source, std::chrono::milliseconds limit,
                            T fallback) {
  if (!source) co_return fallback;
  struct Shared {
    std::optional<T> value;
    bool done = false;
    EventWakeup* wake = nullptr;  // cleared when the waiter gives up
  };
  auto shared = std::make_shared<Shared>();
  EventWakeup wake;
  shared->wake = &wake;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &wake, &EventWakeup::poke);
  timer.start(limit);

  // Runs detached: QCoro frees the frame when it ends, also after this waiter returned.
  QCoro::Task<> running = [](std::shared_ptr<Shared> s,
                             std::function<QCoro::Task<T>()> make) -> QCoro::Task<> {
    try {
      s->value.emplace(co_await make());
    } catch (...) {
      // A failing source counts as absent.
    }
    s->done = true;
    if (s->wake) s->wake->poke();
  }(shared, std::move(source));

  while (!shared->done && timer.isActive()) co_await wake.wait();
  shared->wake = nullptr;
  if (shared->done && shared->value) co_return std::move(*shared->value);
  co_return fallback;
}

}  // namespace karvo
