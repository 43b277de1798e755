// Refusal lines of the daemon's log, limited per user: a user who sends refused requests in a loop
// would otherwise fill the journal until its own rate limit drops the daemon's real lines. Each
// user may write a fixed number of lines per window; the rest are counted and reported in one
// summary line once the window has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace ostrel {

class RefusalLog {
 public:
  static constexpr size_t kDefaultLines = 20;
  static constexpr std::chrono::milliseconds kDefaultWindow = std::chrono::seconds(10);

  explicit RefusalLog(size_t linesPerWindow = kDefaultLines,
                      std::chrono::milliseconds window = kDefaultWindow);

  // Logs `message` for `uid` unless that user's lines of the current window are used up.
  void write(uint32_t uid, std::string_view message);
  // Writes "uid %d: %d refusal lines dropped" for every user whose window has ended with lines
  // dropped, and forgets users whose window has ended. The daemon calls it once per window, so
  // that the summary comes even when the user stops sending.
  void flushEnded();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    size_t written = 0;
    size_t dropped = 0;
  };

  // Under mu_: writes the summary of `w` if it dropped lines.
  static void summarise(uint32_t uid, const Window& w);

  const size_t linesPerWindow_;
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Window> windows_;
};

}  // namespace ostrel
