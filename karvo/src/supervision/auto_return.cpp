// Automatic return: its listeners, the tries with their back-off, and the confirmation of a
// return.
#include "supervision/auto_return.h"

#include <QPointer>
#include <algorithm>
#include <array>
#include <stdexcept>

namespace karvo {

namespace {

// Runs the loop that brings a dropped tunnel back. A give-up of the watchdog, or an engine error
// under a connected tunnel, calls start(), which arms a single-shot timer. The timer runs _try(),
// which probes, reconnects and hands over to _confirmBack(); a failed try raises the give-up flag
// and arms the next, longer wait. stop() ends the loop and moves _stopEpoch, so a try suspended in
// its probe can tell it was overtaken. It leaves _tries alone: a takeover by the user or a
// confirmed return sets the count back to zero.
void require(bool present, const char* name) {
  if (!present) throw std::logic_error(std::string("auto-return: missing ") + name);
}

}  // namespace

// The count is clamped to the table, so 0 gives 60 s, 3 gives 600 s, and 4 or more stays at 900 s.
std::chrono::seconds AutoReturn::delayFor(int tries) {
  static constexpr std::array<int, 5> kDelays = {60, 120, 300, 600, 900};
  return std::chrono::seconds(kDelays[static_cast<size_t>(std::clamp(tries, 0, 4))]);
}

AutoReturn::AutoReturn(AutoReturnParts parts, QObject* parent)
    : QObject(parent), _parts(std::move(parts)) {
  require(_parts.controller, "controller");
  require(_parts.watchdog, "watchdog");
  require(_parts.journal, "journal");
  require(_parts.scheduler, "scheduler");
  require(bool(_parts.catalog.refresh) && bool(_parts.catalog.snapshot), "catalog");
  require(bool(_parts.exitReachable), "exitReachable");

  TunnelController* controller = _parts.controller;
  _gaveUpNotifier = _parts.watchdog->bindableGaveUp().addNotifier([this] {
    // The _active check matters because failed tries call markGaveUp() themselves; without it the
    // loop would restart from inside its own step.
    if (_parts.watchdog->gaveUp() && !_active) start();
  });
  QObject::connect(controller, &TunnelController::engineStatusChanged, this,
                   &AutoReturn::_onEngineStatus);
  _inFlightNotifier = controller->bindableAttemptInFlight().addNotifier([this] {
    // _reconnecting marks an attempt as this object's own. An attempt by anybody else ends the
    // loop, but a restart by the watchdog keeps the back-off count, while a connect by the user
    // clears it.
    if (!_parts.controller->attemptInFlight() || _reconnecting) return;
    stop();
    if (!_parts.watchdog->restarting()) userTookOver();
  });
  QObject::connect(controller, &TunnelController::cancelledChanged, this, [this] {
    if (!_parts.controller->cancelled()) return;
    stop();
    userTookOver();
  });
}

AutoReturn::~AutoReturn() {
  _cancelTimer();
  _active = false;
  ++_stopEpoch;
}

bool AutoReturn::_connected() const {
  return _parts.controller->engineStatus().state == TunnelState::connected;
}

bool AutoReturn::_idle() const {
  const TunnelState state = _parts.controller->tunnelState().state;
  return state == TunnelState::disconnected || state == TunnelState::error;
}

void AutoReturn::_onEngineStatus(const TunnelStatus& status) {
  const int64_t generation = _parts.controller->attemptGeneration();
  if (status.state == TunnelState::connected) {
    stop();
    // A connect that was cancelled stores no generation, so an error that follows it is not taken
    // for a drop.
    _connectedGeneration =
        _parts.controller->cancelled() ? std::nullopt : std::optional<int64_t>(generation);
  } else if (status.state == TunnelState::error) {
    _dropped(generation);
  }
}

void AutoReturn::_dropped(int64_t generation) {
  // The exchange uses the stored generation up, so a second error report for the same connection
  // finds nothing. Connected at generation 7 and failed at 7 is a drop; failed at 8, or with
  // nothing stored, is ignored.
  const std::optional<int64_t> previous = std::exchange(_connectedGeneration, std::nullopt);
  // Only a drop with no connect, cancel or disconnect since the tunnel last connected counts.
  if (previous != generation || _active) return;
  _parts.journal->warn("auto-return: the tunnel stopped by itself");
  emit droppedByItself();
  start();
}

void AutoReturn::_cancelTimer() {
  if (_timer) _parts.scheduler->cancel(*_timer);
  _timer.reset();
}

// Cancels a pending timer first, so at most one is armed. _tries is kept, so a restarted loop goes
// on with the wait it had reached.
void AutoReturn::start() {
  _cancelTimer();
  _active = true;
  _schedule();
}

void AutoReturn::stop() {
  _cancelTimer();
  _active = false;
  ++_stopEpoch;
}

void AutoReturn::_schedule() {
  const std::chrono::seconds delay = delayFor(_tries);
  _parts.journal->info(
      "auto-return: next try in " +
      std::to_string(std::chrono::duration_cast<std::chrono::minutes>(delay).count()) + " min");
  // Remembered so that _userActed() can notice an action that happened during the wait, both when
  // the timer fires and again after the probe.
  _userActionsAtSchedule = _parts.controller->userActionCount();
  _timer = _parts.scheduler->singleShot(delay, this, [this] {
    _timer.reset();
    // The returned task is dropped: a QCoro task starts at once and runs on by itself, so _try()
    // has to guard its own lifetime.
    _try();
  });
}

// More than a query: when the user has acted it also stops the loop and clears the count, so
// callers only have to return.
bool AutoReturn::_userActed() {
  if (_parts.controller->userActionCount() == _userActionsAtSchedule) return false;
  stop();
  userTookOver();
  return true;
}

void AutoReturn::resumed() {
  // _timer is empty while a try is running, so a wake-up in that phase cannot start a second one
  // beside it.
  if (!_active || _reconnecting || !_timer) return;
  _cancelTimer();
  _try();
}

QCoro::Task<> AutoReturn::_try() {
  _timer.reset();
  if (!_active) co_return;
  if (_userActed()) co_return;
  // The tunnel is already up or changing state, so there is nothing to bring back. The loop ends
  // without clearing the count.
  if (!_idle()) {
    stop();
    co_return;
  }
  // Counted before the probe, so an unreachable server lengthens the back-off too: the first try
  // comes after 60 s, and if it fails _tries is 1 and the next wait is 120 s.
  ++_tries;
  const uint64_t epoch = _stopEpoch;
  QPointer<AutoReturn> self(this);
  TunnelController& controller = *_parts.controller;
  try {
    QCoro::Task<bool> probing = _serverReachable();
    const bool reachable = co_await std::move(probing);
    if (!self) co_return;
    // _active alone would not do here: a stop() followed by a start() during the probe leaves it
    // true, but that newer run has its own timer. The changed epoch tells this try to leave
    // without scheduling.
    if (_stopEpoch != epoch || _userActed()) co_return;
    if (reachable && _idle()) {
      const int64_t userActions = controller.userActionCount();
      // Has to be set before connect(), since the in-flight notifier would otherwise take this
      // attempt for the user's and clear the count.
      _reconnecting = true;
      try {
        QCoro::Task<> connecting = controller.connect(false);
        co_await std::move(connecting);
      } catch (...) {
        // If the flag stayed set after a failure, later connects by the user would pass as our own
        // and resumed() would do nothing.
        if (self) _reconnecting = false;
        throw;
      }
      if (!self) co_return;
      _reconnecting = false;
      // The user connected (or cancelled) while this connect ran: that outcome is theirs to see,
      // so the try hands over without raising the give-up flag or scheduling another try.
      if (controller.userActionCount() != userActions) {
        stop();
        userTookOver();
        co_return;
      }
    }
    if (controller.tunnelState().state == TunnelState::connected) {
      QCoro::Task<> confirming = _confirmBack();
      co_await std::move(confirming);
      co_return;
    }
  } catch (const std::exception& error) {
    if (!self) co_return;
    _parts.journal->warn(std::string("auto-return: ") + error.what());
  }
  // Reached after a failed probe, connect or exception. If something stopped the loop meanwhile,
  // _active is false and no further try is armed.
  if (_active) {
    _parts.watchdog->markGaveUp();
    _schedule();
  }
}

QCoro::Task<bool> AutoReturn::_serverReachable() {
  try {
    QCoro::Task<> refreshing = _parts.catalog.refresh(_parts.refreshBudget);
    co_await std::move(refreshing);
    QCoro::Task<> catchingUp = supervision::snapshotCaughtUp(_parts.catalog, this);
    co_await std::move(catchingUp);
  } catch (const std::exception&) {
    // Without a fresh catalog the snapshot's manifest is probed as it is.
  }
  const SubscriptionSnapshot snapshot = _parts.catalog.snapshot();
  // Without a manifest there is nothing to probe, which counts as a failed try.
  if (!snapshot.manifest) co_return false;
  QCoro::Task<bool> probing = _parts.exitReachable(*snapshot.manifest);
  co_return co_await std::move(probing);
}

QCoro::Task<> AutoReturn::_confirmBack() {
  TunnelController& controller = *_parts.controller;
  QPointer<AutoReturn> self(this);
  const int64_t userActions = controller.userActionCount();
  QCoro::Task<PathHealthReport> probing =
      _parts.watchdog->exitsProbe()(_parts.watchdog->judgedTag());
  const PathHealthReport report = co_await std::move(probing);
  if (!self) co_return;
  // An engine error during the probe may already have restarted the loop through _dropped().
  // Stopping it here leaves the decision to the branches below.
  stop();
  // Read after the probe, since the tunnel can fail while the exits are being checked.
  const TunnelState state = controller.tunnelState().state;
  if (controller.userActionCount() != userActions) {
    userTookOver();
    co_return;
  }
  const std::string tries = std::to_string(_tries);
  if (state == TunnelState::error) {
    _parts.journal->warn("auto-return: tunnel dropped after " + tries + " tries");
    // start() comes before markGaveUp(), so the give-up notifier finds _active set and does not
    // start the loop again. The count is kept: after 2 tries the next wait is 300 s.
    start();
    _parts.watchdog->markGaveUp();
  } else if (state == TunnelState::connected) {
    if (report.health == PathHealth::healthy || report.health == PathHealth::degraded) {
      _parts.journal->info("auto-return: back after " + tries + " tries via " + report.toString());
      _parts.watchdog->resetBackoff();
      // Copied before the reset, so the signal carries the real count while listeners already see
      // tries() at zero.
      const int took = _tries;
      _tries = 0;
      emit returned(took);
    } else if (report.exits == ExitsVerdict::allDead) {
      // The watchdog judges this tunnel from here on.
      _parts.journal->warn("auto-return: connected after " + tries + " tries, no exit answers");
    } else {
      _parts.journal->warn("auto-return: connected after " + tries + " tries, path " +
                           report.toString());
    }
  } else {
    // Neither failed nor connected: treated as somebody else's doing, so no try is scheduled and
    // the count starts afresh.
    userTookOver();
  }
}

}  // namespace karvo
