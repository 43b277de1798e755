// The one place that starts, stops and re-targets the tunnel. It builds the core profile from the
// current manifest, starts the engine, waits for that start's own outcome, retries transient
// failures, and keeps the cells the screens and supervisors derive everything from: the derived
// tunnel state, the last connect failure, whether an attempt is in flight and whether the user
// cancelled. Everything runs on the UI thread; interleaving happens only at awaits, and every
// await on the connect path is followed by a check that no newer action took over.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QProperty>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/scheduler.h"
#include "diag/event_journal.h"
#include "engine/session_clock.h"
#include "engine/tunnel_engine.h"
#include "manifest/app_manifest.h"
#include "network/nat64.h"
#include "network/network_monitor.h"
#include "prefs/user_prefs_notifier.h"

namespace karvo {

enum class ConnectFailureKind { connection, offline, permission };

[[nodiscard]] std::string_view connectFailureKindName(ConnectFailureKind kind);

struct ConnectFailure {
  ConnectFailureKind kind = ConnectFailureKind::connection;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};

namespace detail {
class PendingAttempt;
}

// What the controller stands on. Every member must be set; the pointers outlive the controller.
struct TunnelControllerParts {
  TunnelEngine* engine = nullptr;
  NetworkMonitor* network = nullptr;
  UserPrefsNotifier* prefs = nullptr;
  EventJournal* journal = nullptr;
  Scheduler* scheduler = nullptr;
  // The manifest of the current subscription snapshot, or none when no subscription is usable.
  std::function<std::optional<AppManifest>()> manifest;
  std::function<QCoro::Task<std::optional<Nat64Prefix>>()> nat64Discovery;
  std::function<QCoro::Task<std::vector<std::string>>()> catalogAddresses;
  std::string clashApiSecret;
  std::chrono::milliseconds retryDelay{900};
};

class TunnelController : public QObject {
  Q_OBJECT

 public:
  // Subscribes to the engine's status stream at once; call refresh() once to publish the engine's
  // current status.
  explicit TunnelController(TunnelControllerParts parts, QObject* parent = nullptr);
  ~TunnelController() override;

  // Ends when the attempt has connected, failed (connectFailure holds why) or been superseded.
  // Does nothing without a manifest. Engine failures never escape.
  QCoro::Task<> connect(bool byUser = true);
  // Only while the derived state is connecting or reconnecting: shows disconnected at once and
  // stops the engine.
  QCoro::Task<> cancel();
  // In any state: abandons a running attempt and stops the engine. The user's disconnect drops the
  // daemon's block of connections outside the tunnel; a supervisor's keeps it while the preference
  // asks for it, since a reconnect follows or the user never chose to be unprotected.
  QCoro::Task<> disconnect(bool byUser = true);
  // Stores the tag and applies it: a live tunnel switches exit in place, a starting one starts
  // again with it, otherwise the next connect uses it.
  QCoro::Task<> selectLocation(std::string tag);
  // One status query of the engine, published into the status stream. Errors are logged only.
  QCoro::Task<> refresh();

  // Moved by every connect that has a manifest and by every supersede; a supervisor that saw a
  // different value before its wait knows somebody else acted.
  [[nodiscard]] int64_t attemptGeneration() const { return _attemptGeneration; }
  // Moved by user connects, cancels and user disconnects.
  [[nodiscard]] int64_t userActionCount() const { return _userActionCount; }

  [[nodiscard]] TunnelStatus tunnelState() const { return _tunnelState.value(); }
  [[nodiscard]] QBindable<TunnelStatus> bindableTunnelState() { return &_tunnelState; }
  [[nodiscard]] bool attemptInFlight() const { return _attemptInFlight.value(); }
  [[nodiscard]] QBindable<bool> bindableAttemptInFlight() { return &_attemptInFlight; }
  [[nodiscard]] std::optional<ConnectFailure> connectFailure() const {
    return _connectFailure.value();
  }
  [[nodiscard]] QBindable<std::optional<ConnectFailure>> bindableConnectFailure() {
    return &_connectFailure;
  }
  void clearConnectFailure() { _connectFailure = std::nullopt; }
  // Moved each time a failure is recorded, so a supervisor tells a new failure from an equal old
  // one.
  [[nodiscard]] int64_t connectFailureCount() const { return _connectFailureCount; }
  // The engine's last published status as it came (the derived tunnelState hides errors during
  // an attempt and shows reconnecting while offline); engineStatusChanged carries each one.
  [[nodiscard]] TunnelStatus engineStatus() const { return _raw.value(); }
  [[nodiscard]] bool cancelled() const { return _cancelled.value(); }
  // The helper daemon blocks every connection outside the tunnel, by its last word carried on the
  // engine's statuses (false until one says so).
  [[nodiscard]] bool blocking() const { return _blocking.value(); }
  [[nodiscard]] QBindable<bool> bindableBlocking() { return &_blocking; }
  [[nodiscard]] const SessionClock& sessionClock() const { return _sessionClock; }

  // The tag a start selects: the preference when it names an outbound of any location of the
  // manifest, else "auto" (a stale preference is not rewritten).
  [[nodiscard]] std::string selectedTag(const AppManifest& manifest) const;

 signals:
  void tunnelStateChanged();
  void attemptInFlightChanged();
  void connectFailureChanged();
  void cancelledChanged();
  void blockingChanged();
  void engineStatusChanged(const karvo::TunnelStatus& status);

 private:
  QCoro::Task<std::optional<ConnectFailure>> _attempt(AppManifest manifest, int64_t generation);
  [[nodiscard]] ConnectFailure _classify(std::string message) const;
  QCoro::Task<> _guard(std::function<QCoro::Task<>()> action);
  void _supersede();
  void _cancelPending();
  void _recordFailure(ConnectFailure failure);
  void _onStatus(const TunnelStatus& status);
  void _driveSessionClock();
  void _onPrefsChanged();
  [[nodiscard]] StopBlock _supervisorStop() const;
  [[nodiscard]] TunnelStatus _derive() const;

  TunnelControllerParts _parts;
  int64_t _attemptGeneration = 0;
  int64_t _userActionCount = 0;
  int64_t _connectFailureCount = 0;
  int64_t _startCount = 0;  // numbers the engine starts (EngineOptions::startId)
  std::shared_ptr<detail::PendingAttempt> _pending;
  SessionClock _sessionClock;
  bool _clockStarted = false;  // started in this session (a pause keeps it)
  QPropertyNotifier _clockDriver;
  QPropertyNotifier _prefsWatch;
  bool _blockPref = true;  // the preference as last seen, to act on its turning off

  QProperty<TunnelStatus> _raw;
  Q_OBJECT_BINDABLE_PROPERTY(TunnelController, bool, _blocking, &TunnelController::blockingChanged)
  Q_OBJECT_BINDABLE_PROPERTY(TunnelController, bool, _cancelled,
                             &TunnelController::cancelledChanged)
  Q_OBJECT_BINDABLE_PROPERTY(TunnelController, bool, _attemptInFlight,
                             &TunnelController::attemptInFlightChanged)
  Q_OBJECT_BINDABLE_PROPERTY(TunnelController, std::optional<ConnectFailure>, _connectFailure,
                             &TunnelController::connectFailureChanged)
  Q_OBJECT_BINDABLE_PROPERTY(TunnelController, TunnelStatus, _tunnelState,
                             &TunnelController::tunnelStateChanged)
};

}  // namespace karvo
