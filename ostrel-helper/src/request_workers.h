// The few threads that run the requests which may block (the client check hashes the client's
// executable; a start reads and judges up to 4 MiB and waits for the runner's lock; a stop waits
// up to the grace time for the core to end), so that the event loop never waits for them. Threads
// are started when work comes and end after a quiet while: an idle daemon holds none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ostrel {

class RequestWorkers {
 public:
  // At most `maxThreads` jobs run at once; the rest wait in order. A thread with nothing to do
  // for `quiet` ends.
  RequestWorkers(size_t maxThreads, std::chrono::milliseconds quiet);
  // Threads refer to the pool: it must live as long as the process.
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Runs `job` on a worker thread. When no thread can be started the job runs as soon as one of
  // the running threads is free; with none running it runs here, on the caller's thread.
  void submit(std::function<void()> job);

 private:
  static void* threadMain(void* self);
  void work();

  const size_t maxThreads_;
  const std::chrono::milliseconds quiet_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t waiting_ = 0;  // threads waiting for a job
};

}  // namespace ostrel
