// The engine's private serial worker.
#include "serial_worker.h"

#include <optional>

namespace karvo::engine {

SerialWorker::SerialWorker() : thread_([this] { _run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancellation_.cancel();
  cv_.notify_all();
  thread_.join();
}

void SerialWorker::submit(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

SerialWorker::TimerId SerialWorker::startTimer(std::chrono::milliseconds period, Task tick) {
  std::lock_guard lock(mu_);
  const TimerId id = nextTimerId_++;
  timers_[id] = Timer{Clock::now() + period, period, std::move(tick)};
  return id;
}

void SerialWorker::cancelTimer(TimerId id) {
  std::lock_guard lock(mu_);
  timers_.erase(id);
}

void SerialWorker::_run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // A due timer goes first: the statistics tick keeps its one-second rhythm even when calls
    // keep arriving.
    std::optional<Clock::time_point> earliest;
    TimerId due = 0;
    for (const auto& [id, timer] : timers_) {
      if (!earliest || timer.next < *earliest) {
        earliest = timer.next;
        due = id;
      }
    }
    const auto now = Clock::now();
    if (earliest && *earliest <= now) {
      Timer& timer = timers_[due];
      timer.next += timer.period;
      while (timer.next <= now) timer.next += timer.period;
      Task tick = timer.tick;  // the tick may cancel its own timer
      lock.unlock();
      tick();
      lock.lock();
      continue;
    }
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what it holds before taking the lock again
      lock.lock();
      continue;
    }
    if (earliest) {
      cv_.wait_until(lock, *earliest);
    } else {
      cv_.wait(lock);
    }
  }
  // Dropped unrun, outside the lock: destroying a task may answer its call.
  std::deque<Task> dropped;
  dropped.swap(tasks_);
  timers_.clear();
  lock.unlock();
}

}  // namespace karvo::engine
