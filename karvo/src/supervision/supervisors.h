// The tunnel's supervisors as one unit for the application: it builds the probes, creates and owns
// the watchdog, automatic return and the automatic exit location, starts them, and exposes what
// the home screen reads (watchdogGaveUp, coolingDownUntil, autoExitLocation, lastOutcome).
#pragma once

#include <QDateTime>
#include <QObject>
#include <QProperty>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/scheduler.h"
#include "diag/event_journal.h"
#include "diagnostics/probe_records.h"
#include "network/network_monitor.h"
#include "prefs/user_prefs_notifier.h"
#include "state/tunnel_controller.h"
#include "subscription/subscription_provider.h"
#include "supervision/auto_exit_location.h"
#include "supervision/auto_return.h"
#include "supervision/catalog_access.h"
#include "supervision/foreground_signal.h"
#include "supervision/tunnel_watchdog.h"

namespace karvo {

class ClashExitsProbe;
class BoundedHttpTransfer;
class LatencyProbe;

// What the supervisors stand on. The pointers outlive the Supervisors; `provider` or `catalog`
// must be given, `foreground` may be null.
struct SupervisorParts {
  TunnelController* controller = nullptr;
  SubscriptionProvider* provider = nullptr;
  NetworkMonitor* network = nullptr;
  UserPrefsNotifier* prefs = nullptr;
  EventJournal* journal = nullptr;
  Scheduler* scheduler = nullptr;
  ForegroundSignal* foreground = nullptr;
  std::string clashApiSecret;

  // The probes: the core's control API, the delay-test URLs (empty: the default ones), the
  // health targets of the path check (empty: the default ones), the limit of one delay test and
  // of one direct connect.
  uint16_t clashApiPort = 9090;
  // When set, asked before every control-API request instead of clashApiPort: the port of the
  // configuration the core was last started with changes from start to start.
  std::function<uint16_t()> clashApiPortSource;
  std::vector<QUrl> exitProbeUrls;
  std::vector<HealthTarget> healthTargets;
  std::chrono::milliseconds probeTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  // How long the watchdog waits for the engine to report a disconnect.
  std::chrono::milliseconds disconnectWait = std::chrono::seconds(5);
  // The watchdog judges every start that connects at once (a core can run while nothing passes).
  bool confirmConnects = true;

  // Replacements, for tests: the catalog access instead of the provider's, and each probe.
  std::optional<supervision::CatalogAccess> catalog;
  ExitsProbeFn exitsProbe;
  ExitReachableFn exitReachable;
  CurrentExitFn currentExit;
};

class Supervisors : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool watchdogGaveUp READ watchdogGaveUp NOTIFY watchdogGaveUpChanged BINDABLE
                 bindableWatchdogGaveUp)
  Q_PROPERTY(QDateTime coolingDownUntil READ coolingDownUntilValue NOTIFY coolingDownUntilChanged
                 BINDABLE bindableCoolingDownUntil)
  Q_PROPERTY(QString autoExitLocation READ autoExitLocation NOTIFY autoExitLocationChanged BINDABLE
                 bindableAutoExitLocation)
  Q_PROPERTY(
      QString lastOutcome READ lastOutcome NOTIFY lastOutcomeChanged BINDABLE bindableLastOutcome)

 public:
  explicit Supervisors(SupervisorParts parts, QObject* parent = nullptr);
  ~Supervisors() override;

  // Starts the watchdog's periodic check and listens to the foreground signal.
  void start();

  [[nodiscard]] bool watchdogGaveUp() const { return _watchdogGaveUp.value(); }
  [[nodiscard]] QBindable<bool> bindableWatchdogGaveUp() { return &_watchdogGaveUp; }
  // Invalid when not cooling down.
  [[nodiscard]] QDateTime coolingDownUntilValue() const { return _coolingDownUntil.value(); }
  [[nodiscard]] std::optional<QDateTime> coolingDownUntil() const;
  [[nodiscard]] QBindable<QDateTime> bindableCoolingDownUntil() { return &_coolingDownUntil; }
  // The id of the location automatic choice uses; empty when unknown or not connected.
  [[nodiscard]] QString autoExitLocation() const { return _autoExitLocation.value(); }
  [[nodiscard]] QBindable<QString> bindableAutoExitLocation() { return &_autoExitLocation; }
  // The name of the watchdog's last outcome other than idle ("idle" before any).
  [[nodiscard]] QString lastOutcome() const { return _lastOutcome.value(); }
  [[nodiscard]] QBindable<QString> bindableLastOutcome() { return &_lastOutcome; }

  Q_INVOKABLE void resetBackoff();
  // The application came back to the foreground or the system woke up.
  Q_INVOKABLE void resumed();

  [[nodiscard]] TunnelWatchdog& watchdog() { return *_watchdog; }
  [[nodiscard]] AutoReturn& autoReturn() { return *_autoReturn; }
  [[nodiscard]] AutoExitLocation& exitLocation() { return *_exitLocation; }

 signals:
  void watchdogGaveUpChanged();
  void coolingDownUntilChanged();
  void autoExitLocationChanged();
  void lastOutcomeChanged();
  // The tunnel went down without the user asking (once until it is connected again), and it came
  // back by automatic return.
  void tunnelDropped();
  void tunnelReturned();

 private:
  void _updateCooldown();
  void _announceDrop();

  SupervisorParts _parts;
  supervision::CatalogAccess _catalog;
  std::shared_ptr<ClashExitsProbe> _exits;
  std::shared_ptr<BoundedHttpTransfer> _transfer;
  std::shared_ptr<LatencyProbe> _latency;
  std::unique_ptr<TunnelWatchdog> _watchdog;
  std::unique_ptr<AutoReturn> _autoReturn;
  std::unique_ptr<AutoExitLocation> _exitLocation;
  std::optional<uint64_t> _cooldownTimer;
  bool _dropAnnounced = false;
  QPropertyNotifier _gaveUpNotifier;
  QPropertyNotifier _exitNotifier;

  Q_OBJECT_BINDABLE_PROPERTY(Supervisors, bool, _watchdogGaveUp,
                             &Supervisors::watchdogGaveUpChanged)
  Q_OBJECT_BINDABLE_PROPERTY(Supervisors, QDateTime, _coolingDownUntil,
                             &Supervisors::coolingDownUntilChanged)
  Q_OBJECT_BINDABLE_PROPERTY(Supervisors, QString, _autoExitLocation,
                             &Supervisors::autoExitLocationChanged)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Supervisors, QString, _lastOutcome, QStringLiteral("idle"),
                                       &Supervisors::lastOutcomeChanged)
};

}  // namespace karvo
