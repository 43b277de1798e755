// The tunnel watchdog: every three minutes it asks whether a tunnel connected for at least a
// minute still reaches its exits. When every exit of the selected location is dead (two probes
// 10 s apart), it moves the user to automatic exit choice, or restarts the tunnel on a freshly
// refreshed catalog, or, when restarts come too often or do not help, gives up: it disconnects and
// raises watchdogGaveUp. Each start that connects is judged the same way at once, with a shorter
// pause between the two probes: a core that runs while nothing passes (a refused credential)
// must not stand as "Connected". It never fights the user: each judgement belongs to an owner
// snapshot and is dropped as soon as anybody else acts.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>
#include <QProperty>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/scheduler.h"
#include "diag/event_journal.h"
#include "diagnostics/probe_records.h"
#include "network/network_monitor.h"
#include "prefs/user_prefs_notifier.h"
#include "state/tunnel_controller.h"
#include "supervision/catalog_access.h"
#include "supervision/owner_snapshot.h"

namespace karvo {

enum class WatchdogOutcome { idle, healthy, unconfirmed, switchedToAuto, restarted, gaveUp };

[[nodiscard]] std::string_view watchdogOutcomeName(WatchdogOutcome outcome);

// The path health check of one location tag through the running core. Never throws for network
// trouble.
using ExitsProbeFn = std::function<QCoro::Task<PathHealthReport>(std::string)>;

struct TunnelWatchdogParts {
  TunnelController* controller = nullptr;
  UserPrefsNotifier* prefs = nullptr;
  NetworkMonitor* network = nullptr;
  EventJournal* journal = nullptr;
  Scheduler* scheduler = nullptr;
  supervision::CatalogAccess catalog;
  ExitsProbeFn exitsProbe;
  std::chrono::milliseconds tickInterval = std::chrono::minutes(3);
  std::chrono::milliseconds confirmDelay = std::chrono::seconds(10);
  // Judge every start that connects at once (confirmConnected), with this pause between the
  // two probes, so a dead path is handled well within 15 s of "connected".
  bool confirmConnects = false;
  std::chrono::milliseconds connectConfirmDelay = std::chrono::seconds(3);
  std::chrono::milliseconds refreshBudget = std::chrono::seconds(15);
  std::chrono::milliseconds disconnectWait = std::chrono::seconds(5);
};

class TunnelWatchdog : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kMinConnectedAge{60};

  explicit TunnelWatchdog(TunnelWatchdogParts parts, QObject* parent = nullptr);
  ~TunnelWatchdog() override;

  // Starts the periodic tick (the first one a tick interval from now). Each tick starts a check
  // without waiting for it.
  void start();

  // One check; safe at any time. A check while another runs returns idle at once.
  QCoro::Task<WatchdogOutcome> check();
  // The check of a tunnel that has just connected: no minimum age, the shorter confirm delay.
  // Runs by itself after each start that connects when confirmConnects is set.
  QCoro::Task<WatchdogOutcome> confirmConnected();

  // The selected location when the manifest has it as an outbound tag, else "auto".
  [[nodiscard]] std::string judgedTag() const;

  [[nodiscard]] std::chrono::seconds cooldown() const;
  [[nodiscard]] std::optional<QDateTime> coolingDownUntil() const;
  void resetBackoff();
  [[nodiscard]] WatchdogOutcome lastOutcome() const { return _lastOutcome; }
  [[nodiscard]] bool restarting() const { return _restarting; }
  [[nodiscard]] bool busy() const { return _busy; }
  [[nodiscard]] int restartStreak() const { return _restartStreak; }
  [[nodiscard]] std::optional<QDateTime> lastRestartAt() const { return _lastRestartAt; }
  // The backoff of a restart streak that began before this run of the application (tests).
  void setBackoff(std::optional<QDateTime> lastRestartAt, int streak);

  [[nodiscard]] const ExitsProbeFn& exitsProbe() const { return _parts.exitsProbe; }

  // True from a give-up until the engine next reports connecting or connected.
  [[nodiscard]] bool gaveUp() const { return _gaveUp.value(); }
  [[nodiscard]] QBindable<bool> bindableGaveUp() { return &_gaveUp; }
  void markGaveUp() { _gaveUp = true; }

 signals:
  void gaveUpChanged();
  // A check ended with an outcome other than idle.
  void outcomeChanged(karvo::WatchdogOutcome outcome);
  // The backoff state changed (a restart began or the backoff was reset).
  void backoffChanged();

 private:
  QCoro::Task<WatchdogOutcome> _run(bool fresh);
  QCoro::Task<WatchdogOutcome> _check();
  QCoro::Task<WatchdogOutcome> _judgeOwned(supervision::OwnerSnapshot& owner, QDateTime now);
  QCoro::Task<PathHealthReport> _judgeTwice(std::string tag);
  QCoro::Task<std::optional<PathHealthReport>> _restartedPath(supervision::OwnerSnapshot& owner);
  QCoro::Task<bool> _disconnectAndWait();
  QCoro::Task<bool> _giveUp(supervision::OwnerSnapshot& owner);
  QCoro::Task<PathHealthReport> _probe(std::string tag);
  void _tick();
  void _setStreak(int streak);
  [[nodiscard]] bool _connected() const;

  TunnelWatchdogParts _parts;
  std::optional<QDateTime> _lastRestartAt;
  int _restartStreak = 0;
  bool _busy = false;
  bool _fresh = false;  // the running check judges a tunnel that has just connected
  bool _restarting = false;
  WatchdogOutcome _lastOutcome = WatchdogOutcome::idle;
  uint64_t _tickTimer = 0;
  bool _ticking = false;
  Q_OBJECT_BINDABLE_PROPERTY(TunnelWatchdog, bool, _gaveUp, &TunnelWatchdog::gaveUpChanged)
};

}  // namespace karvo
