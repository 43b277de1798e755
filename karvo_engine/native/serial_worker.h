// The engine's private serial worker: one thread that runs submitted tasks one at a time in
// submission order, and repeating timers on the same thread (so a tick never overlaps a task).
//
// The destructor cancels the worker's Cancellation (ending sleeps and socket waits early), lets
// the running task finish, drops the tasks still queued (their answers then go out as "not
// implemented" when their result sinks die) and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cancellation.h"

namespace karvo::engine {

class SerialWorker {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Any thread.
  void submit(Task task);
  // Worker thread only: a timer first firing `period` from now, then every `period` on a fixed
  // schedule (a late tick does not shift the later ones; ticks missed entirely are skipped).
  [[nodiscard]] TimerId startTimer(std::chrono::milliseconds period, Task tick);
  void cancelTimer(TimerId id);

  [[nodiscard]] Cancellation& cancellation() { return cancellation_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point next;
    std::chrono::milliseconds period;
    Task tick;
  };

  void _run();

  Cancellation cancellation_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimerId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace karvo::engine
