// Interrupting the engine worker's blocking waits.
#include "cancellation.h"

#include <sys/socket.h>

namespace karvo::engine {

// One mutex guards both the flag and the descriptor set, so a socket registered around a cancel()
// is shut down either there or in Watch's constructor.
void Cancellation::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Cancellation::sleepFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, duration, [this] { return cancelled_; });
}

Cancellation::Watch::Watch(Cancellation* owner, int fd) : owner_(owner), fd_(fd) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  if (owner_->cancelled_) ::shutdown(fd_, SHUT_RDWR);
  owner_->fds_.insert(fd_);
}

// Must run before the descriptor is closed, or cancel() could shut down an unrelated socket that
// reused the number.
Cancellation::Watch::~Watch() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->fds_.erase(fd_);
}

}  // namespace karvo::engine
