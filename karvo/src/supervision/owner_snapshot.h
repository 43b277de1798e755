// Whose tunnel a supervisor's judgement is about: the controller's counters and selected location
// when the judgement began, and whether the network changed since. Anything that moved means
// somebody else acted, and the supervisor stands down.
#pragma once

#include <QMetaObject>
#include <cstdint>
#include <string>

#include "network/network_monitor.h"
#include "prefs/user_prefs_notifier.h"
#include "state/tunnel_controller.h"

namespace karvo::supervision {

class OwnerSnapshot {
 public:
  OwnerSnapshot(const TunnelController& controller, const UserPrefsNotifier& prefs,
                NetworkMonitor& network);
  ~OwnerSnapshot() { release(); }
  OwnerSnapshot(const OwnerSnapshot&) = delete;
  OwnerSnapshot& operator=(const OwnerSnapshot&) = delete;

  // A user action, or a connect or disconnect that is not the supervisor's own.
  [[nodiscard]] bool userMoved() const;
  // userMoved, a network change, or another selected location.
  [[nodiscard]] bool moved() const;
  // After the supervisor's own controller call: `generation` is the value read before the call,
  // `bumped` whether the call moved it (by one).
  void adoptOwn(int64_t generation, bool bumped) { _generation = generation + (bumped ? 1 : 0); }
  void ownSelection(std::string tag) { _selection = std::move(tag); }
  // Stops listening to the network monitor.
  void release();

 private:
  const TunnelController* _controller;
  const UserPrefsNotifier* _prefs;
  int64_t _userActions;
  int64_t _generation;
  std::string _selection;
  bool _networkChanged = false;
  QMetaObject::Connection _network;
  QMetaObject::Connection _online;
};

}  // namespace karvo::supervision
