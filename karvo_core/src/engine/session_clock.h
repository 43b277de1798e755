// How long the tunnel has been up in this session, across pauses (the tunnel controller pauses
// it while reconnecting). Time comes from the function given, so tests drive it.
#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>
#include <optional>

namespace karvo {

class SessionClock {
 public:
  using Now = std::function<QDateTime()>;

  explicit SessionClock(Now now) : now_(std::move(now)) {}

  void start();
  void pause();
  void resume();
  void reset();
  [[nodiscard]] std::chrono::milliseconds elapsed() const;
  [[nodiscard]] bool paused() const { return paused_; }

 private:
  [[nodiscard]] std::chrono::milliseconds _since(const QDateTime& from) const;

  Now now_;
  std::chrono::milliseconds accumulated_{0};
  std::optional<QDateTime> startedAt_;
  bool paused_ = false;
};

}  // namespace karvo
