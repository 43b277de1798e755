// Per-user connection counting; see connection_slots.h.
#include "connection_slots.h"

namespace ostrel {

bool ConnectionSlots::tryAcquire(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t& count = open_[uid];
  if (count >= perUid_) return false;
  ++count;
  return true;
}

void ConnectionSlots::release(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(uid);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

size_t ConnectionSlots::held(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(uid);
  return it == open_.end() ? 0 : it->second;
}

}  // namespace ostrel
