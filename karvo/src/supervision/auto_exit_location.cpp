// The automatic exit location and its re-checks.
#include "supervision/auto_exit_location.h"

#include <QPointer>

namespace karvo {

// Follows the tunnel state by notifier, which fires only on later changes, so the constructor also
// computes once for the state already in place.
AutoExitLocation::AutoExitLocation(TunnelController& controller, supervision::CatalogAccess catalog,
                                   CurrentExitFn currentExit, Scheduler& scheduler, QObject* parent)
    : QObject(parent),
      _controller(&controller),
      _catalog(std::move(catalog)),
      _currentExit(std::move(currentExit)),
      _scheduler(&scheduler) {
  _stateNotifier = controller.bindableTunnelState().addNotifier([this] { recompute(); });
  recompute();
}

// Only the timer is cancelled here; a computation still suspended finds its QPointer null and
// ends.
AutoExitLocation::~AutoExitLocation() {
  if (_timer) _scheduler->cancel(*_timer);
}

// Raising the round makes any suspended computation stale, so its late answer can neither
// overwrite the value nor arm a second timer.
void AutoExitLocation::recompute() {
  if (_timer) _scheduler->cancel(*_timer);
  _timer.reset();
  _compute(++_round);
}

QCoro::Task<> AutoExitLocation::_compute(uint64_t round) {
  const SubscriptionSnapshot snapshot = _catalog.snapshot();
  if (_controller->tunnelState().state != TunnelState::connected || !snapshot.manifest ||
      snapshot.manifest->locations().empty()) {
    // No timer is armed on this path, so asking pauses until the next recompute().
    _value = QString();
    co_return;
  }
  // Tested before `_round` after the await, because reading a member of a destroyed object would
  // be invalid.
  QPointer<AutoExitLocation> self(this);
  QCoro::Task<std::optional<std::string>> asking = _currentExit("auto");
  const std::optional<std::string> leaf = co_await std::move(asking);
  // A newer computation (or a state change) took over while the core was asked.
  if (!self || round != _round) co_return;
  QString found;
  if (leaf) {
    for (const Location& location : snapshot.manifest->locations()) {
      if (std::find(location.outboundTags.begin(), location.outboundTags.end(), *leaf) !=
          location.outboundTags.end()) {
        found = QString::fromStdString(location.id);
        break;
      }
    }
  }
  _value = found;
  _timer = _scheduler->singleShot(found.isEmpty() ? kUnknownRecheck : kKnownRecheck, this, [this] {
    // The fired timer's id is forgotten so that a later recompute() does not cancel it.
    _timer.reset();
    _compute(++_round);
  });
}

}  // namespace karvo
