// The tunnel watchdog: the periodic check, the switch to automatic choice, the restart with its
// cooldown, and the give-up.
#include "supervision/tunnel_watchdog.h"

#include <QPointer>
#include <algorithm>
#include <stdexcept>

#include "supervision/waits.h"

namespace karvo {

using supervision::OwnerSnapshot;

// Decides whether a connected tunnel still passes traffic and, when it does not, escalates from
// automatic choice to a restart to a give-up. Timer ticks and fresh connects both enter _run,
// which admits one check at a time through _busy and publishes the result; _check builds the owner
// snapshot, and _judgeOwned takes the decisions. Each step may suspend, so the snapshot and the
// connection state are read again before the next action. _lastRestartAt and _restartStreak
// outlive a check and choose between a restart and a give-up.
std::string_view watchdogOutcomeName(WatchdogOutcome outcome) {
  switch (outcome) {
    case WatchdogOutcome::idle:
      return "idle";
    case WatchdogOutcome::healthy:
      return "healthy";
    case WatchdogOutcome::unconfirmed:
      return "unconfirmed";
    case WatchdogOutcome::switchedToAuto:
      return "switchedToAuto";
    case WatchdogOutcome::restarted:
      return "restarted";
    case WatchdogOutcome::gaveUp:
      return "gaveUp";
  }
  return "idle";
}

namespace {

// Watches the engine's statuses while it lives: a connecting status means something restarted
// the tunnel (another action, or the engine itself).
class ReconnectWatch {
 public:
  explicit ReconnectWatch(TunnelController& controller) {
    // The lambda holds its own share of the flag and does not touch the watch. The connection has
    // no receiver object, so it lasts until cancel() or the controller's end.
    _connection = QObject::connect(&controller, &TunnelController::engineStatusChanged,
                                   [seen = _seen](const TunnelStatus& status) {
                                     if (status.state == TunnelState::connecting) *seen = true;
                                   });
  }
  ~ReconnectWatch() { cancel(); }
  ReconnectWatch(const ReconnectWatch&) = delete;
  ReconnectWatch& operator=(const ReconnectWatch&) = delete;
  void cancel() { QObject::disconnect(_connection); }
  [[nodiscard]] bool seen() const { return *_seen; }

 private:
  std::shared_ptr<bool> _seen = std::make_shared<bool>(false);
  QMetaObject::Connection _connection;
};

// Degraded counts as usable, so it also ends a restart streak; other values lead to "unconfirmed".
bool usable(PathHealth health) {
  return health == PathHealth::healthy || health == PathHealth::degraded;
}

void require(bool present, const char* name) {
  if (!present) throw std::logic_error(std::string("tunnel watchdog: missing ") + name);
}

}  // namespace

TunnelWatchdog::TunnelWatchdog(TunnelWatchdogParts parts, QObject* parent)
    : QObject(parent), _parts(std::move(parts)) {
  // A missing part throws here, at construction, instead of failing in a later tick.
  require(_parts.controller, "controller");
  require(_parts.prefs, "prefs");
  require(_parts.network, "network");
  require(_parts.journal, "journal");
  require(_parts.scheduler, "scheduler");
  require(bool(_parts.catalog.refresh) && bool(_parts.catalog.snapshot), "catalog");
  require(bool(_parts.exitsProbe), "exitsProbe");
  QObject::connect(
      _parts.controller, &TunnelController::engineStatusChanged, this,
      [this](const TunnelStatus& status) {
        if (status.state == TunnelState::connecting || status.state == TunnelState::connected) {
          _gaveUp = false;
        }
        // A start's "connected" carries its time; the status query's reconciliation does not,
        // and that tunnel is the periodic check's.
        if (_parts.confirmConnects && status.state == TunnelState::connected && status.since) {
          // After the controller has taken the status in, so the tunnel reads as connected.
          _parts.scheduler->singleShot(std::chrono::milliseconds(0), this, [this] {
            // A QCoro task starts at once and goes on when its handle is dropped, so nobody has to
            // hold this one.
            QCoro::Task<WatchdogOutcome> confirming = confirmConnected();
          });
        }
      });
}

TunnelWatchdog::~TunnelWatchdog() {
  if (_ticking) _parts.scheduler->cancel(_tickTimer);
}

void TunnelWatchdog::start() {
  // A second call would otherwise begin a second chain of ticks, and _tickTimer could cancel only
  // one of them.
  if (_ticking) return;
  _ticking = true;
  _tickTimer = _parts.scheduler->singleShot(_parts.tickInterval, this, [this] { _tick(); });
}

void TunnelWatchdog::_tick() {
  // Armed before the check, so the period does not depend on how long the check runs.
  _tickTimer = _parts.scheduler->singleShot(_parts.tickInterval, this, [this] { _tick(); });
  // Not awaited: a check that outlasts the tick period makes the next tick return idle.
  check();
}

bool TunnelWatchdog::_connected() const {
  return _parts.controller->tunnelState().state == TunnelState::connected;
}

std::string TunnelWatchdog::judgedTag() const {
  const SubscriptionSnapshot snapshot = _parts.catalog.snapshot();
  if (!snapshot.manifest) return "auto";
  return _parts.controller->selectedTag(*snapshot.manifest);
}

// The pause doubles with each restart in a row: a streak of 0 or 1 gives 900 s, 2 gives 1800, 3
// gives 3600, and from 4 on it stays at 7200. The clamp keeps the shift from going negative at
// streak 0 and from overflowing at a large one.
std::chrono::seconds TunnelWatchdog::cooldown() const {
  const int k = std::clamp(_restartStreak - 1, 0, 8);
  const int64_t seconds = std::min<int64_t>(int64_t(900) << k, 7200);
  return std::chrono::seconds(seconds);
}

std::optional<QDateTime> TunnelWatchdog::coolingDownUntil() const {
  if (!_lastRestartAt) return std::nullopt;
  const QDateTime until = _lastRestartAt->addSecs(cooldown().count());
  if (until > _parts.scheduler->now()) return until;
  return std::nullopt;
}

// Forgets the last restart too, so the next dead path may be restarted at once, unlike after
// _setStreak(0).
void TunnelWatchdog::resetBackoff() {
  _lastRestartAt.reset();
  _restartStreak = 0;
  emit backoffChanged();
}

// Leaves _lastRestartAt alone: after a usable verdict the streak is 0, yet cooldown() still holds
// off another restart for 900 s from the last one.
void TunnelWatchdog::_setStreak(int streak) {
  if (_restartStreak == streak) return;
  _restartStreak = streak;
  // The cooldown, and with it coolingDownUntil, follows the streak.
  emit backoffChanged();
}

void TunnelWatchdog::setBackoff(std::optional<QDateTime> lastRestartAt, int streak) {
  _lastRestartAt = std::move(lastRestartAt);
  _restartStreak = streak;
  emit backoffChanged();
}

QCoro::Task<WatchdogOutcome> TunnelWatchdog::check() {
  QCoro::Task<WatchdogOutcome> running = _run(false);
  co_return co_await std::move(running);
}

QCoro::Task<WatchdogOutcome> TunnelWatchdog::confirmConnected() {
  QCoro::Task<WatchdogOutcome> running = _run(true);
  co_return co_await std::move(running);
}

QCoro::Task<WatchdogOutcome> TunnelWatchdog::_run(bool fresh) {
  // A check already running owns the tunnel; after its own restart it judges the new path itself.
  if (_busy) co_return WatchdogOutcome::idle;
  _busy = true;
  // Set only past the busy gate, so a refused call cannot change the delays of the running check.
  // It holds for the whole check, including the judgement after a restart.
  _fresh = fresh;
  // The watchdog may be destroyed while the check is suspended; members are touched afterwards
  // only if self still stands.
  QPointer<TunnelWatchdog> self(this);
  WatchdogOutcome outcome = WatchdogOutcome::idle;
  try {
    QCoro::Task<WatchdogOutcome> checking = _check();
    outcome = co_await std::move(checking);
  } catch (...) {
    // Without this, one exception would leave _busy set and make every later check return idle.
    if (self) _busy = false;
    throw;
  }
  if (!self) co_return outcome;
  // Cleared before the signal, so a slot of outcomeChanged can already start another check.
  _busy = false;
  if (outcome != WatchdogOutcome::idle) {
    _lastOutcome = outcome;
    _parts.journal->info("watchdog: " + std::string(watchdogOutcomeName(outcome)));
    emit outcomeChanged(outcome);
  }
  co_return outcome;
}

QCoro::Task<WatchdogOutcome> TunnelWatchdog::_check() {
  const TunnelStatus state = _parts.controller->tunnelState();
  if (state.state != TunnelState::connected) co_return WatchdogOutcome::idle;
  const QDateTime now = _parts.scheduler->now();
  // A tunnel 59 s old is left alone, one of 60 s is judged. A status without a start time has no
  // known age and is judged too.
  if (!_fresh && state.since && state.since->secsTo(now) < kMinConnectedAge.count()) {
    co_return WatchdogOutcome::idle;
  }
  // The snapshot releases its network subscription however the judgement ends.
  OwnerSnapshot owner(*_parts.controller, *_parts.prefs, *_parts.network);
  // The owner lives in this frame; awaiting here keeps it valid for _judgeOwned and the helpers
  // that take it by reference.
  QCoro::Task<WatchdogOutcome> judging = _judgeOwned(owner, now);
  co_return co_await std::move(judging);
}

QCoro::Task<PathHealthReport> TunnelWatchdog::_probe(std::string tag) {
  QCoro::Task<PathHealthReport> probing = _parts.exitsProbe(std::move(tag));
  co_return co_await std::move(probing);
}

// Only an all-dead verdict needs a second probe; any other first answer is returned at once. The
// second answer replaces the first, so a single bad probe never leads to a restart.
QCoro::Task<PathHealthReport> TunnelWatchdog::_judgeTwice(std::string tag) {
  QCoro::Task<PathHealthReport> first = _probe(tag);
  PathHealthReport report = co_await std::move(first);
  if (report.exits != ExitsVerdict::allDead) co_return report;
  co_await supervision::ContextSleep{
      _parts.scheduler, _fresh ? _parts.connectConfirmDelay : _parts.confirmDelay, this};
  QCoro::Task<PathHealthReport> second = _probe(tag);
  PathHealthReport again = co_await std::move(second);
  // With the tunnel down, dead exits say nothing about the location, so the verdict is replaced by
  // an empty report.
  if (again.exits == ExitsVerdict::allDead && !_connected()) co_return PathHealthReport{};
  co_return again;
}

// Works from the mildest remedy to the strongest. The parameter now was read before the probes,
// and both the cooldown test and _lastRestartAt use that time.
QCoro::Task<WatchdogOutcome> TunnelWatchdog::_judgeOwned(OwnerSnapshot& owner, QDateTime now) {
  TunnelController& controller = *_parts.controller;
  const std::string tag = judgedTag();
  QCoro::Task<PathHealthReport> judging = _judgeTwice(tag);
  const PathHealthReport report = co_await std::move(judging);
  if (owner.moved()) co_return WatchdogOutcome::idle;
  if (_fresh && report.exits == ExitsVerdict::allDead) {
    _parts.journal->warn("watchdog: connected, but nothing passes through " + tag);
  }

  // Another exit may still answer: automatic choice keeps the running core and only moves the
  // selector.
  if (report.exits == ExitsVerdict::allDead && tag != "auto") {
    QCoro::Task<PathHealthReport> probingAuto = _probe("auto");
    const PathHealthReport autoReport = co_await std::move(probingAuto);
    if (autoReport.exits == ExitsVerdict::alive && _connected() && !owner.moved()) {
      // selectLocation returns no result, so a failed switch is recognised by the counter: 4
      // before and 5 after means the check falls through to the restart.
      const int64_t failures = controller.connectFailureCount();
      QCoro::Task<> selecting = controller.selectLocation("auto");
      co_await std::move(selecting);
      // Registers the new selection as the watchdog's own before moved() is asked again.
      owner.ownSelection("auto");
      if (controller.connectFailureCount() == failures) co_return WatchdogOutcome::switchedToAuto;
    }
  }
  if (owner.moved()) co_return WatchdogOutcome::idle;

  if (report.exits != ExitsVerdict::allDead) {
    // Unreachable and unknown verdicts never restart: the trouble may lie outside the tunnel.
    if (!_connected()) co_return WatchdogOutcome::idle;
    // Only a usable path ends the streak. An unconfirmed one keeps it, so the cooldown goes on
    // growing if the next restart follows.
    if (usable(report.health)) {
      _setStreak(0);
      co_return WatchdogOutcome::healthy;
    }
    co_return WatchdogOutcome::unconfirmed;
  }

  if (!_connected()) co_return WatchdogOutcome::idle;
  _parts.journal->warn("watchdog: every exit of " + tag + " dead");

  // A path that is dead again within the cooldown means the last restart did not help for long.
  // With a streak of 1, a check begun 895 s after that restart gives up, even if its probes end
  // after 900 s.
  if (_lastRestartAt &&
      _lastRestartAt->msecsTo(now) <
          std::chrono::duration_cast<std::chrono::milliseconds>(cooldown()).count()) {
    QCoro::Task<bool> givingUp = _giveUp(owner);
    co_return co_await std::move(givingUp) ? WatchdogOutcome::gaveUp : WatchdogOutcome::idle;
  }

  // Recorded before the restart's first step, so an attempt abandoned further down still starts
  // the cooldown.
  _lastRestartAt = now;
  ++_restartStreak;
  emit backoffChanged();

  // Listens from before the refresh, which may take the whole refreshBudget; a reconnect in that
  // time makes this restart needless.
  ReconnectWatch reconnect(controller);
  try {
    QCoro::Task<> refreshing = _parts.catalog.refresh(_parts.refreshBudget);
    co_await std::move(refreshing);
    QCoro::Task<> catchingUp = supervision::snapshotCaughtUp(_parts.catalog, this);
    co_await std::move(catchingUp);
  } catch (const std::exception&) {
    // A failed refresh leaves the manifest the snapshot holds; the warning below tells which.
  }
  const SubscriptionSnapshot snapshot = _parts.catalog.snapshot();
  if (snapshot.fromCache) {
    _parts.journal->warn("watchdog: no fresh catalog, restarting on the cached one");
  }
  if (reconnect.seen() || !_connected() || owner.moved()) co_return WatchdogOutcome::idle;

  {
    // Read before the disconnect, so adoptOwn gets the attempt number from before the watchdog's
    // own step.
    const int64_t generation = controller.attemptGeneration();
    QCoro::Task<bool> disconnecting = _disconnectAndWait();
    // A disconnect that never reported back skips the adoption, so userMoved ends the check.
    if (co_await std::move(disconnecting)) owner.adoptOwn(generation, true);
  }
  // seen() keeps what it caught up to here; the connecting status of the connect() below is the
  // watchdog's own.
  reconnect.cancel();
  if (owner.userMoved()) co_return WatchdogOutcome::idle;
  if (reconnect.seen()) co_return WatchdogOutcome::restarted;
  // Something other than a stopped tunnel is in place, so no second start is put on top of it.
  if (controller.tunnelState().state != TunnelState::disconnected) {
    co_return WatchdogOutcome::restarted;
  }

  {
    // Covers only the connect() call, not the refresh or the disconnect, and is cleared on both
    // ways out.
    _restarting = true;
    const int64_t generation = controller.attemptGeneration();
    const bool hadManifest = _parts.catalog.snapshot().manifest.has_value();
    try {
      QCoro::Task<> connecting = controller.connect(false);
      co_await std::move(connecting);
    } catch (...) {
      _restarting = false;
      throw;
    }
    _restarting = false;
    owner.adoptOwn(generation, hadManifest);
  }
  if (owner.userMoved()) co_return WatchdogOutcome::idle;

  const TunnelState after = controller.tunnelState().state;
  // The start itself failed, so there is no tunnel to take down and the mark alone is set.
  if (after == TunnelState::disconnected || after == TunnelState::error) {
    markGaveUp();
    co_return WatchdogOutcome::gaveUp;
  }
  if (after == TunnelState::connected) {
    // The confirmation that this connect may schedule finds _busy set and returns idle, so the new
    // path has to be judged here.
    QCoro::Task<std::optional<PathHealthReport>> judgingAgain = _restartedPath(owner);
    const std::optional<PathHealthReport> path = co_await std::move(judgingAgain);
    if (path && usable(path->health)) _setStreak(0);
    // A fresh restart that still reaches no exit leads straight to a give-up, without waiting for
    // a cooldown or trying again.
    if (path && path->exits == ExitsVerdict::allDead) {
      QCoro::Task<bool> givingUp = _giveUp(owner);
      co_return co_await std::move(givingUp) ? WatchdogOutcome::gaveUp : WatchdogOutcome::idle;
    }
  }
  co_return WatchdogOutcome::restarted;
}

// Returns nothing when the path judged is no longer the one this check started: a reconnect, a
// drop or another owner. The caller then reports "restarted" without touching the streak.
QCoro::Task<std::optional<PathHealthReport>> TunnelWatchdog::_restartedPath(OwnerSnapshot& owner) {
  ReconnectWatch reconnect(*_parts.controller);
  QCoro::Task<PathHealthReport> judging = _judgeTwice(judgedTag());
  PathHealthReport report = co_await std::move(judging);
  reconnect.cancel();
  if (reconnect.seen() || !_connected() || owner.moved()) co_return std::nullopt;
  co_return report;
}

QCoro::Task<bool> TunnelWatchdog::_disconnectAndWait() {
  TunnelController& controller = *_parts.controller;
  supervision::OneTimeEvent stopped;
  // Connected before the disconnect is asked for, so a status that arrives during that await is
  // not missed.
  QMetaObject::Connection watching = QObject::connect(
      &controller, &TunnelController::engineStatusChanged, [&stopped](const TunnelStatus& status) {
        if (status.state == TunnelState::disconnected) stopped.fire();
      });
  QCoro::Task<> disconnecting = controller.disconnect(false);
  co_await std::move(disconnecting);
  // Covers an engine that is already stopped and may send no further status; firing twice does no
  // harm.
  if (controller.engineStatus().state == TunnelState::disconnected) stopped.fire();
  QCoro::Task<bool> waiting = stopped.wait(_parts.scheduler, _parts.disconnectWait, this);
  const bool done = co_await std::move(waiting);
  // The lambda refers to the local event, so the connection must end before this frame does.
  QObject::disconnect(watching);
  co_return done;
}

QCoro::Task<bool> TunnelWatchdog::_giveUp(OwnerSnapshot& owner) {
  // The desktop has no alert to show before giving up; the notifier reports the drop afterwards.
  if (owner.moved()) co_return false;
  const int64_t generation = _parts.controller->attemptGeneration();
  QCoro::Task<bool> disconnecting = _disconnectAndWait();
  // The result is ignored, unlike in the restart: a stop that is not reported within
  // disconnectWait still counts as a give-up.
  co_await std::move(disconnecting);
  owner.adoptOwn(generation, true);
  if (owner.userMoved()) co_return false;
  // Raised last, because a connecting or connected status during the disconnect would clear the
  // mark.
  markGaveUp();
  co_return true;
}

}  // namespace karvo
