// The supervisors' assembly: probes, watchdog, automatic return, automatic exit location, and the
// values the home screen reads.
#include "supervision/supervisors.h"

#include <stdexcept>

#include "diagnostics/bounded_http_transfer.h"
#include "diagnostics/clash_exits_probe.h"
#include "diagnostics/latency_probe.h"
#include "diagnostics/path_health_probe.h"

namespace karvo {

namespace {

// Builds the watchdog, automatic return and automatic exit location over shared probes, and
// condenses their reports into properties and two signals. The constructor checks the parts, takes
// injected probes or builds real ones, creates the supervisors in order of dependency and then
// connects to them. Give-ups of the watchdog and drops seen by automatic return meet in
// _announceDrop(), which lets one announcement through until the tunnel is back. start() is a
// separate step that sets the watchdog going.
void require(bool present, const char* name) {
  if (!present) throw std::logic_error(std::string("supervisors: missing ") + name);
}

}  // namespace

Supervisors::Supervisors(SupervisorParts parts, QObject* parent)
    : QObject(parent), _parts(std::move(parts)) {
  require(_parts.controller, "controller");
  require(_parts.network, "network");
  require(_parts.prefs, "prefs");
  require(_parts.journal, "journal");
  require(_parts.scheduler, "scheduler");
  require(_parts.provider || _parts.catalog, "provider");
  Scheduler& scheduler = *_parts.scheduler;
  _catalog =
      _parts.catalog ? *_parts.catalog : supervision::CatalogAccess::over(*_parts.provider, this);

  ClashExitsProbeSettings exitSettings;
  exitSettings.port = _parts.clashApiPort;
  exitSettings.portSource = _parts.clashApiPortSource;
  exitSettings.secret = _parts.clashApiSecret;
  exitSettings.probeTimeout = _parts.probeTimeout;
  exitSettings.probeUrls = _parts.exitProbeUrls;
  _exits = std::make_shared<ClashExitsProbe>(scheduler, exitSettings);
  _transfer = std::make_shared<BoundedHttpTransfer>(scheduler);
  _latency = std::make_shared<LatencyProbe>(scheduler, _parts.connectTimeout);

  ExitsProbeFn exitsProbe = _parts.exitsProbe;
  if (!exitsProbe) {
    std::vector<HealthTarget> targets = _parts.healthTargets.empty()
                                            ? PathHealthProbe::defaultHealthTargets()
                                            : _parts.healthTargets;
    // The lambdas hold the probes by shared pointer, so these live as long as a supervisor can
    // still call them.
    auto path = std::make_shared<PathHealthProbe>(
        [exits = _exits](std::string tag) { return exits->inspect(std::move(tag)); },
        [transfer = _transfer](HealthTarget target, TransferBudget budget) {
          return (*transfer)(std::move(target), budget);
        },
        std::move(targets));
    exitsProbe = [path](std::string tag) { return path->check(std::move(tag)); };
  }
  ExitReachableFn exitReachable = _parts.exitReachable;
  if (!exitReachable) {
    // One location with a measured latency is enough; an empty result or one without any
    // measurement means unreachable. A coroutine lambda's captures live in the closure and not in
    // the coroutine frame, so the captured probe is used only before the first co_await.
    exitReachable = [latency = _latency](AppManifest manifest) -> QCoro::Task<bool> {
      QCoro::Task<LocationLatencies> measuring = latency->measure(std::move(manifest));
      const LocationLatencies latencies = co_await std::move(measuring);
      for (const auto& [id, latency] : latencies) {
        if (latency) co_return true;
      }
      co_return false;
    };
  }
  CurrentExitFn currentExit = _parts.currentExit;
  if (!currentExit) {
    currentExit = [exits = _exits](std::string tag) { return exits->currentLeaf(std::move(tag)); };
  }

  TunnelWatchdogParts watchdogParts;
  watchdogParts.controller = _parts.controller;
  watchdogParts.prefs = _parts.prefs;
  watchdogParts.network = _parts.network;
  watchdogParts.journal = _parts.journal;
  watchdogParts.scheduler = _parts.scheduler;
  watchdogParts.catalog = _catalog;
  watchdogParts.exitsProbe = std::move(exitsProbe);
  watchdogParts.disconnectWait = _parts.disconnectWait;
  watchdogParts.confirmConnects = _parts.confirmConnects;
  _watchdog = std::make_unique<TunnelWatchdog>(std::move(watchdogParts));

  AutoReturnParts returnParts;
  returnParts.controller = _parts.controller;
  // A raw pointer is enough because _watchdog is declared before _autoReturn and is therefore
  // destroyed after it.
  returnParts.watchdog = _watchdog.get();
  returnParts.journal = _parts.journal;
  returnParts.scheduler = _parts.scheduler;
  returnParts.catalog = _catalog;
  returnParts.exitReachable = std::move(exitReachable);
  _autoReturn = std::make_unique<AutoReturn>(std::move(returnParts));

  _exitLocation = std::make_unique<AutoExitLocation>(*_parts.controller, _catalog,
                                                     std::move(currentExit), scheduler);
  // An injected catalog may come without a provider, and then there are no publications to follow.
  if (_parts.provider) {
    QObject::connect(_parts.provider, &SubscriptionProvider::snapshotPublished, this,
                     [this] { _exitLocation->recompute(); });
  }

  // Bindings follow the supervisors' own properties without a copy step. The raw pointers stay
  // valid because the bound properties are declared after the unique_ptrs and so are destroyed
  // first.
  _watchdogGaveUp.setBinding([watchdog = _watchdog.get()] { return watchdog->gaveUp(); });
  _autoExitLocation.setBinding(
      [location = _exitLocation.get()] { return location->bindableValue().value(); });
  // Failed tries of automatic return raise this flag too, so _announceDrop() has to filter out
  // repeats.
  _gaveUpNotifier = _watchdog->bindableGaveUp().addNotifier([this] {
    if (_watchdog->gaveUp()) _announceDrop();
  });
  QObject::connect(_watchdog.get(), &TunnelWatchdog::outcomeChanged, this,
                   [this](WatchdogOutcome outcome) {
                     _lastOutcome = QString::fromUtf8(watchdogOutcomeName(outcome).data());
                   });
  QObject::connect(_watchdog.get(), &TunnelWatchdog::backoffChanged, this,
                   &Supervisors::_updateCooldown);
  QObject::connect(_autoReturn.get(), &AutoReturn::droppedByItself, this,
                   &Supervisors::_announceDrop);
  QObject::connect(_autoReturn.get(), &AutoReturn::returned, this, [this] {
    // The return closes this outage, so the next drop is announced again.
    _dropAnnounced = false;
    emit tunnelReturned();
  });
  QObject::connect(_parts.controller, &TunnelController::engineStatusChanged, this,
                   [this](const TunnelStatus& status) {
                     // A tunnel the user brought up again needs no return notification.
                     if (status.state == TunnelState::connected && !_autoReturn->reconnecting()) {
                       // While automatic return is reconnecting the flag stays set, so a tunnel
                       // that comes up and fails again before its path is confirmed does not
                       // produce a second drop notification.
                       _dropAnnounced = false;
                     }
                   });
}

Supervisors::~Supervisors() {
  if (_cooldownTimer) _parts.scheduler->cancel(*_cooldownTimer);
}

void Supervisors::start() {
  _watchdog->start();
  if (_parts.foreground) {
    // The unique connection keeps a second start() from delivering each resume twice.
    QObject::connect(_parts.foreground, &ForegroundSignal::resumed, this, &Supervisors::resumed,
                     Qt::UniqueConnection);
  }
}

std::optional<QDateTime> Supervisors::coolingDownUntil() const {
  const QDateTime until = _coolingDownUntil.value();
  // The property has no empty state of its own, so an invalid date stands for "not cooling down".
  if (!until.isValid()) return std::nullopt;
  return until;
}

void Supervisors::resetBackoff() {
  _watchdog->resetBackoff();
}

void Supervisors::resumed() {
  _autoReturn->resumed();
}

// Runs on every back-off change and again from its own timer. The old timer is cancelled first, so
// only the latest deadline is pending.
void Supervisors::_updateCooldown() {
  if (_cooldownTimer) _parts.scheduler->cancel(*_cooldownTimer);
  _cooldownTimer.reset();
  const std::optional<QDateTime> until = _watchdog->coolingDownUntil();
  _coolingDownUntil = until.value_or(QDateTime());
  if (!until) return;
  // The value lapses by itself when the cooldown ends.
  const auto left = std::chrono::milliseconds(_parts.scheduler->now().msecsTo(*until));
  _cooldownTimer = _parts.scheduler->singleShot(left, this, [this] {
    _cooldownTimer.reset();
    // Asks the watchdog again instead of just clearing the value, so a deadline that is still
    // reported arms a new timer.
    _updateCooldown();
  });
}

void Supervisors::_announceDrop() {
  if (_dropAnnounced) return;
  // Set before the signal, so a listener that leads back here does not cause a second
  // announcement.
  _dropAnnounced = true;
  emit tunnelDropped();
}

}  // namespace karvo
