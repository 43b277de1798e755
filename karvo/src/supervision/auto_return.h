// Automatic return: brings back a tunnel that ended without the user asking (the watchdog gave up,
// or the engine failed under a connected tunnel). It waits 1, 2, 5, 10, then every 15 minutes,
// checks with direct TCP connects that a server of the catalog answers, reconnects, and confirms
// the path. It steps aside the moment the user or another supervisor acts.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPropertyNotifier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/scheduler.h"
#include "diag/event_journal.h"
#include "manifest/app_manifest.h"
#include "state/tunnel_controller.h"
#include "supervision/catalog_access.h"
#include "supervision/tunnel_watchdog.h"

namespace karvo {

// True when a direct connect reaches a server of at least one location.
using ExitReachableFn = std::function<QCoro::Task<bool>(AppManifest)>;

struct AutoReturnParts {
  TunnelController* controller = nullptr;
  TunnelWatchdog* watchdog = nullptr;
  EventJournal* journal = nullptr;
  Scheduler* scheduler = nullptr;
  supervision::CatalogAccess catalog;
  ExitReachableFn exitReachable;
  std::chrono::milliseconds refreshBudget = std::chrono::seconds(15);
};

class AutoReturn : public QObject {
  Q_OBJECT

 public:
  // Listens to the controller and the watchdog from now on.
  explicit AutoReturn(AutoReturnParts parts, QObject* parent = nullptr);
  ~AutoReturn() override;

  // The wait before the try that follows `tries` tries: 60, 120, 300, 600, then 900 s.
  [[nodiscard]] static std::chrono::seconds delayFor(int tries);

  void start();
  void stop();
  void userTookOver() { _tries = 0; }
  // The application came to the foreground or the system woke: a pending try runs at once, since
  // timers do not count suspended time.
  void resumed();

  [[nodiscard]] bool active() const { return _active; }
  [[nodiscard]] bool reconnecting() const { return _reconnecting; }
  [[nodiscard]] int tries() const { return _tries; }
  [[nodiscard]] bool tryPending() const { return _timer.has_value(); }

 signals:
  // A tunnel that had been connected stopped without anybody asking.
  void droppedByItself();
  // A try reconnected and the path answered; `tries` is how many tries it took.
  void returned(int tries);

 private:
  void _schedule();
  QCoro::Task<> _try();
  QCoro::Task<bool> _serverReachable();
  QCoro::Task<> _confirmBack();
  [[nodiscard]] bool _userActed();
  void _dropped(int64_t generation);
  void _onEngineStatus(const TunnelStatus& status);
  void _cancelTimer();
  [[nodiscard]] bool _connected() const;
  [[nodiscard]] bool _idle() const;

  AutoReturnParts _parts;
  std::optional<uint64_t> _timer;
  int _tries = 0;
  bool _active = false;
  bool _reconnecting = false;
  uint64_t _stopEpoch = 0;
  std::optional<int64_t> _connectedGeneration;
  int64_t _userActionsAtSchedule = 0;
  QPropertyNotifier _inFlightNotifier;
  QPropertyNotifier _gaveUpNotifier;
};

}  // namespace karvo
