// How many connections each user has open at the daemon, capped per user so that one user of the
// socket group cannot take every descriptor, thread and byte of buffer from the others. A
// connection its client has closed while its request still runs no longer counts as open; those
// are capped separately, at the same number, until their requests are done.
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

  // Moves a slot taken by tryAcquire to the user's closed connections whose requests still run;
  // false (the slot stays taken) when the user already has the cap of those.
  [[nodiscard]] bool releaseToClosed(uint32_t uid);
  // Ends such a closed connection.
  void releaseClosed(uint32_t uid);

 private:
  struct Count {
    size_t open = 0;
    size_t closed = 0;  // closed by the client while a request runs
  };
  const size_t perUid_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Count> users_;  // only users with at least one connection
};

}  // namespace ostrel
