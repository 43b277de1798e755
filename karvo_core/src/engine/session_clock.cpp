// How long the tunnel has been up in this session.
#include "session_clock.h"

namespace karvo {

// Adds up the finished running stretches in accumulated_ and measures the current one from
// startedAt_, which is set only while the clock runs.
std::chrono::milliseconds SessionClock::_since(const QDateTime& from) const {
  return std::chrono::milliseconds(from.msecsTo(now_()));
}

void SessionClock::start() {
  accumulated_ = {};
  startedAt_ = now_();
  paused_ = false;
}

void SessionClock::pause() {
  // A second pause in a row returns here, so no stretch is counted twice.
  if (!startedAt_) return;
  accumulated_ += _since(*startedAt_);
  startedAt_.reset();
  paused_ = true;
}

void SessionClock::resume() {
  if (startedAt_) return;
  startedAt_ = now_();
  paused_ = false;
}

void SessionClock::reset() {
  accumulated_ = {};
  startedAt_.reset();
  paused_ = false;
}

std::chrono::milliseconds SessionClock::elapsed() const {
  return startedAt_ ? accumulated_ + _since(*startedAt_) : accumulated_;
}

}  // namespace karvo
