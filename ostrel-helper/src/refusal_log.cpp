// Per-user limit on refusal lines; see refusal_log.h.
#include "refusal_log.h"

#include <string>

#include "log.h"

namespace ostrel {

// Counts each uid's lines in a map guarded by mu_. write() logs until the window's lines are used
// up, then only counts; whichever of write() and flushEnded() first finds the window over reports
// that count.
RefusalLog::RefusalLog(size_t linesPerWindow, std::chrono::milliseconds window)
    : linesPerWindow_(linesPerWindow), window_(window) {}

void RefusalLog::summarise(uint32_t uid, const Window& w) {
  if (w.dropped == 0) return;
  logLine("uid " + std::to_string(uid) + ": " + std::to_string(w.dropped) +
          " refusal lines dropped");
}

void RefusalLog::write(uint32_t uid, std::string_view message) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = windows_.try_emplace(uid);
  Window& w = it->second;
  if (fresh) {
    w.start = now;
  } else if (now - w.start >= window_) {
    summarise(uid, w);
    // Resets both counts; the new window starts at this message.
    w = Window{now};
  }
  // With 20 lines per window, the 21st message is the first one dropped.
  if (w.written >= linesPerWindow_) {
    ++w.dropped;
    return;
  }
  ++w.written;
  logLine(message);
}

void RefusalLog::flushEnded() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start >= window_) {
      summarise(it->first, it->second);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ostrel
