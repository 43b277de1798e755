// Per-user connection counting; see connection_slots.h.
#include "connection_slots.h"

namespace ostrel {

// Keeps two counts per user under one mutex, open connections and those closed while their request
// runs, each capped at perUid_. A slot enters through tryAcquire() and leaves through release(),
// or through releaseToClosed() followed by releaseClosed().
bool ConnectionSlots::tryAcquire(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  Count& count = users_[uid];
  if (count.open >= perUid_) return false;
  ++count.open;
  return true;
}

void ConnectionSlots::release(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(uid);
  // An unmatched release is ignored; decrementing an unsigned zero would wrap and lock the user
  // out.
  if (it == users_.end() || it->second.open == 0) return;
  --it->second.open;
  if (it->second.open == 0 && it->second.closed == 0) users_.erase(it);
}

size_t ConnectionSlots::held(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(uid);
  return it == users_.end() ? 0 : it->second.open;
}

bool ConnectionSlots::releaseToClosed(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(uid);
  // With a cap of 2, a user can hold two open and two closed at once.
  if (it == users_.end() || it->second.open == 0 || it->second.closed >= perUid_) return false;
  --it->second.open;
  ++it->second.closed;
  return true;
}

void ConnectionSlots::releaseClosed(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(uid);
  if (it == users_.end() || it->second.closed == 0) return;
  --it->second.closed;
  if (it->second.open == 0 && it->second.closed == 0) users_.erase(it);
}

}  // namespace ostrel
