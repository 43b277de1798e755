// The owner snapshot of one supervisor judgement.
#include "supervision/owner_snapshot.h"

namespace karvo::supervision {

// Records the controller's counters and the selected location, then compares them with the live
// values when asked. Network changes are caught by two connections that set a flag nothing here
// clears, so a change that reverts still counts. Their lambdas capture this without a context
// object, so release() must disconnect them before the object is gone, as the destructor does.
OwnerSnapshot::OwnerSnapshot(const TunnelController& controller, const UserPrefsNotifier& prefs,
                             NetworkMonitor& network)
    : _controller(&controller),
      _prefs(&prefs),
      _userActions(controller.userActionCount()),
      _generation(controller.attemptGeneration()),
      _selection(prefs.value().location()) {
  _network = QObject::connect(&network, &NetworkMonitor::networkChanged,
                              [this] { _networkChanged = true; });
  _online = QObject::connect(&network, &NetworkMonitor::onlineChanged,
                             [this] { _networkChanged = true; });
}

bool OwnerSnapshot::userMoved() const {
  return _controller->userActionCount() != _userActions ||
         _controller->attemptGeneration() != _generation;
}

bool OwnerSnapshot::moved() const {
  return _networkChanged || userMoved() || _prefs->value().location() != _selection;
}

void OwnerSnapshot::release() {
  QObject::disconnect(_network);
  QObject::disconnect(_online);
}

}  // namespace karvo::supervision
