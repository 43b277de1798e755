// Interrupting the engine worker's blocking waits: sleeps between polls and socket exchanges.
// The plugin owns one; its destructor cancels it so that the worker ends within moments instead
// of sitting out a 10-second socket timeout or a polling deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace karvo::engine {

class Cancellation {
 public:
  // Wakes every sleeper and shuts down every watched socket (their reads and writes then end at
  // once). Later sleeps return at once and later watched sockets are shut down on registration.
  void cancel();
  [[nodiscard]] bool cancelled() const;
  // Sleeps for `duration` unless cancelled first; false when cancelled.
  [[nodiscard]] bool sleepFor(std::chrono::milliseconds duration);

  // Keeps a socket registered for shutdown while it is in use.
  class Watch {
   public:
    Watch(Cancellation* owner, int fd);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Cancellation* owner_;
    int fd_;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::set<int> fds_;
};

}  // namespace karvo::engine
