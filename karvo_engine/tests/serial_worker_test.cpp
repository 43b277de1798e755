// The engine's serial worker: order, timers on a fixed rhythm, and a prompt end.
#include "serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace karvo::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SerialWorkerTest, RunsTasksOneAtATimeInOrder) {
  std::vector<int> order;
  // The test thread reads order without a lock because it first waits for done, which the last
  // queued task sets after the hundred appends.
  std::promise<void> done;
  {
    SerialWorker worker;
    // This task holds the worker for 50 ms, so the tasks below pile up behind it and a real queue
    // is tested.
    worker.submit([] { std::this_thread::sleep_for(50ms); });
    for (int i = 0; i < 100; ++i) worker.submit([&order, i] { order.push_back(i); });
    worker.submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(SerialWorkerTest, TimerKeepsItsRhythmAndCanCancelItself) {
  SerialWorker worker;
  std::mutex mu;
  std::vector<Clock::time_point> ticks;
  std::promise<void> done;
  const auto t0 = Clock::now();
  worker.submit([&] {
    // The callback needs the id that startTimer returns only later, so both share a heap slot that
    // outlives this task.
    auto id = std::make_shared<SerialWorker::TimerId>();
    *id = worker.startTimer(100ms, [&, id] {
      std::lock_guard lock(mu);
      ticks.push_back(Clock::now());
      // A slow tick does not push the later ones back.
      if (ticks.size() == 2) std::this_thread::sleep_for(60ms);
      if (ticks.size() == 5) {
        worker.cancelTimer(*id);
        done.set_value();
      }
    });
  });
  ASSERT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
  // 250 ms leaves room for two more ticks, so a timer that survived its cancel would push the
  // count past 5.
  std::this_thread::sleep_for(250ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(ticks.size(), 5u);
  for (size_t i = 0; i < ticks.size(); ++i) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(ticks[i] - t0).count();
    // Tick 2 is due at 200 ms and sleeps until about 260. Tick 3 must still come near 300; counted
    // from the end of the sleep it would come near 360, outside the 30 ms allowed.
    EXPECT_NEAR(static_cast<double>(at), 100.0 * static_cast<double>(i + 1), 30.0) << i;
  }
}

TEST(SerialWorkerTest, DestructionInterruptsAWaitingTask) {
  std::atomic<bool> interrupted{false};
  std::promise<void> started;
  const auto t0 = Clock::now();
  {
    SerialWorker worker;
    worker.submit([&] {
      started.set_value();
      interrupted = !worker.cancellation().sleepFor(10s);
    });
    // Waits until the task runs, so that the destructor meets a running task and not a queued one.
    started.get_future().wait();
  }
  EXPECT_TRUE(interrupted);
  EXPECT_LT(Clock::now() - t0, 1s);
}

}  // namespace
}  // namespace karvo::engine
