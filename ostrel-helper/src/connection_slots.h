// How many connections each user has open at the daemon, capped per user so that one user of the
// socket group cannot take every descriptor, thread and byte of buffer from the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ostrel {

class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t perUid) : perUid_(perUid) {}

  // Takes a slot for a new connection of `uid`; false when that user already holds the cap.
  [[nodiscard]] bool tryAcquire(uint32_t uid);
  // Gives back a slot taken by tryAcquire.
  void release(uint32_t uid);
  [[nodiscard]] size_t held(uint32_t uid);

 private:
  const size_t perUid_;
  std::mutex mu_;
  std::unordered_map<uint32_t, size_t> open_;  // only users with at least one connection
};

}  // namespace ostrel
