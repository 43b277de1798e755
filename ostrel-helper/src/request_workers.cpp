// The request worker threads; see request_workers.h.
#include "request_workers.h"

#include <pthread.h>

#include <string>
#include <utility>

#include "log.h"
#include "os_error.h"

namespace ostrel {

namespace {

// A request runs the configuration policy over up to 4 MiB of JSON and the client check; both
// keep their depth bounded. Only the touched part of the stack costs memory.
constexpr size_t kWorkerStack = 1024 * 1024;

}  // namespace

RequestWorkers::RequestWorkers(size_t maxThreads, std::chrono::milliseconds quiet)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), quiet_(quiet) {}

void RequestWorkers::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    if (waiting_ >= jobs_.size() || threads_ >= maxThreads_) {
      wake_.notify_one();
      return;
    }
    ++threads_;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &RequestWorkers::threadMain, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) return;
  logLine("karvo-helper: start request worker: " + errnoText(rc));
  std::unique_lock<std::mutex> lock(mu_);
  --threads_;
  if (threads_ > 0) return;  // a running thread takes the job
  // No thread at all: the job runs here rather than never.
  while (!jobs_.empty()) {
    std::function<void()> next = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    next();
    lock.lock();
  }
}

void* RequestWorkers::threadMain(void* self) {
  static_cast<RequestWorkers*>(self)->work();
  return nullptr;
}

void RequestWorkers::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      ++waiting_;
      const bool woken = wake_.wait_for(lock, quiet_, [&] { return !jobs_.empty(); });
      --waiting_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace ostrel
